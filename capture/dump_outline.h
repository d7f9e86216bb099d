#pragma once
// Test helper: an indented outline of an accessibility tree as dump JSON.
//
//   Window "Mail" sub=StandardWindow f=0,0,800,600
//     List "Inbox"
//       Row
//         StaticText v="Alice"
//         Button "Reply" off
//
// Two blanks per level. The first word is the role ("AX" added when missing); a bare quoted
// text is the title; then key=value members: t title, d desc, v value, sub subrole, id, dom,
// dest destination, f frame (x,y,w,h), act actions (comma list), limit and etext (the
// editor's limit and full text). Words alone: off (disabled), press (the AXPress action),
// set (settable), cur (the app's current page), overflow (the editor's text did not fit). Values may be quoted ("…", with \" \\ \n).
#include <string>
#include <string_view>

#include "base/error.h"
#include "capture/dump.h"

namespace capture::outline {

base::Result<std::string> toJSON(std::string_view outline, std::string_view bundle = "com.example.app",
                                 std::string_view version = "1.0");
// toJSON loaded and linked; aborts the test program on a malformed outline.
Dump load(std::string_view outline, std::string_view bundle = "com.example.app", std::string_view version = "1.0");

}  // namespace capture::outline
