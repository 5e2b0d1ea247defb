// Operating-system error texts. Errors are described from many threads at once (the workers, the
// network thread, the blocking pool): the description is read with strerror_r into the caller's
// own buffer, never from strerror's shared one.
#pragma once

#include <string>

namespace os_error {

// The system's description of the error number: "No such file or directory" for ENOENT,
// "Unknown error 4242" for a number without one.
std::string message(int code);

// The description followed by the number: "No such file or directory (os error 2)".
std::string text(int code);

}  // namespace os_error
