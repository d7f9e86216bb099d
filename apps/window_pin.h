#pragma once
// The window grant: one window of one app shared instead of the whole app. The menu-bar
// application passes the grant in the environment; it is read at every call.
#include <string_view>

namespace capture {
class AXDriver;
}  // namespace capture

namespace apps {

// The apps whose windows may be pinned and pictured; the browsers only as the reading source.
bool windowPinBundle(std::string_view bundle, std::string_view app);
// The source's bundle may be pinned, it is the granted app, and the grant is well formed.
bool windowAllowed(const capture::AXDriver& d);

}  // namespace apps
