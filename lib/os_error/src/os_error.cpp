#include "os_error/os_error.hpp"

#include <cstring>

namespace os_error {

namespace {

// glibc declares the GNU strerror_r (returns the text, which may or may not be the buffer); other
// C libraries declare the XSI one (fills the buffer, returns 0 on success). Overloads take either.
[[maybe_unused]] const char* described(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* described(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}

}  // namespace

std::string message(int code) {
  char buf[256];
  buf[0] = '\0';
  const char* text = described(strerror_r(code, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
  return text;
}

std::string text(int code) {
  return message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace os_error
