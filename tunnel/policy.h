#pragma once
// What crosses the relay in a preview tunnel's headers: the request and response filters,
// the security headers every tunnel answer carries, the tunnel's error page, redirect targets
// kept below the ticket, and the checks of header sets the Mac uploads.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace tunnel {

// Canonical header name → its values in order.
using HeaderTable = std::map<std::string, std::vector<std::string>>;

inline constexpr size_t kHeaderNameMaxBytes = 256;
inline constexpr size_t kHeaderValueMaxBytes = 32768;
inline constexpr std::string_view kErrorPrefix = "Kelvane 预览：";
// The header under which the page shim sends the Authorization the app set.
inline constexpr std::string_view kAppAuthorization = "X-Tunnel-Authorization";
// The answer header that tells the page shim the cookies its scripts now see.
inline constexpr std::string_view kVisibleCookies = "X-Tunnel-Cookie";

// First letter and every letter after "-" upper case, the rest lower case.
std::string canonicalHeaderName(std::string_view name);
// Letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
bool tokenChar(unsigned char c);

// Sets the nine security headers, each replacing what is there.
void tunnelSecurity(base::Headers& h);
// text/plain "Kelvane 预览：" + message + "\n" with the security headers and the status.
void tunnelError(base::ResponseWriter& w, int status, std::string_view message);
// The same as a page the phone shows readably when `page` (the request is a page load).
void tunnelError(base::ResponseWriter& w, int status, std::string_view message, bool page);
// An Accept-Encoding that takes gzip.
bool tunnelAcceptsGzip(std::string_view acceptEncoding);
// The browser loads the answer as a page (a navigation, not a fetch of the page's scripts).
bool tunnelNavigation(const base::Request& req);
// Removes the hop-by-hop headers and those named by Connection.
void stripHop(HeaderTable& h);
// The headers of an "open" frame: the browser's, filtered.
HeaderTable tunnelRequestHeader(const base::Headers& browser, bool websocket);
// Fills the browser response's headers from the Mac's; port is the ticket's, rest the escaped
// path below the ticket without its leading "/" and without the query.
void tunnelResponseHeader(base::Headers& out, const HeaderTable& agent, int port, std::string_view rest);
// A redirect target rewritten to stay below the ticket.
std::string tunnelLocation(std::string_view value, int port, std::string_view rest);
// "../" for every "/" in rest; "./" when it has none.
std::string tunnelUp(std::string_view rest);

// A URL path as it is written out again: kept when its escapes are valid and it holds only
// characters a path may hold, else decoded and escaped; nullopt when an escape is malformed.
std::optional<std::string> escapedPath(std::string_view raw);
// A fragment escaped as a URL fragment (valid escapes kept).
std::string escapedFragment(std::string_view raw);

// A validated copy with canonical names ("invalid header name", "invalid header value").
base::Result<HeaderTable> canonicalizeTunnelHeader(const HeaderTable& h);
// Content-Length together with Transfer-Encoding, differing lengths, or a length with a comma.
bool hasConflictingTunnelFraming(const HeaderTable& h);

}  // namespace tunnel
