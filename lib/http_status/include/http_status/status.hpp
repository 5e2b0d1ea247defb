// HTTP status lines as the store's tools write them: the numeric code, a space and the standard
// reason phrase (RFC 9110 section 15 and the IANA registry), or "<unknown status code>" for a code
// without one. Shared by the tracker client and the WebSocket client.
#pragma once

#include <string>

namespace http_status {

// "403 Forbidden", "599 <unknown status code>".
std::string status_line_text(unsigned code);

}  // namespace http_status
