#pragma once
// HTML pages passed through a preview tunnel: root-relative references in the markup, inline
// module scripts, style elements and style attributes moved below the ticket, and the page
// shim that maps the URLs the page builds at run time. Never fails: a page that cannot be
// rewritten within its limit goes out as it came.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

// The page rewritten for the request's rest with the shim, or nullopt when it goes out unchanged.
// `state`, a JSON object, is what the shim starts with ({"c": the cookies scripts see, "l":
// the local storage}); none when empty.
std::optional<std::string> tunnelRewriteHTML(std::string_view body, std::string_view rest, std::string_view state = {});

// A stretch of markup with its src, href, action, poster and formaction values, srcset
// candidates and style url( references moved below `prefix`; false past the limit.
bool tunnelRewriteHTMLAttrs(std::string_view markup, std::string_view prefix, size_t limit, std::string& out);
bool tunnelRewriteSrcsetValue(std::string_view value, std::string_view prefix, size_t limit, std::string& out);
// A tag of that (lower-case) name opens at i.
bool htmlTagMatches(std::string_view page, size_t i, std::string_view name);
// The index of the first closing tag of that name at or after start, or -1.
int64_t htmlFindCloseTag(std::string_view page, size_t start, std::string_view name);
// The content of a script element with this opening tag is JavaScript to scan.
bool htmlScriptIsJS(std::string_view openTag);
// Where the shim goes, or -1 for nowhere.
int64_t tunnelShimInsertPos(std::string_view page);
// The inline script element inserted into rewritten pages.
std::string_view tunnelPageShim();

}  // namespace tunnel
