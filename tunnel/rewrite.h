#pragma once
// Root-relative references in scripts and style sheets passed through a preview tunnel,
// rewritten so that they resolve below the ticket: the content classification, the candidate
// rule, and one forward scanner each for JavaScript module specifiers and for CSS @import and
// url( references. Scripts' reads of the address (`location`) are renamed to names the page
// shim gives the address the app would see on its own origin. A rewriter never fails: a body it cannot rewrite within its limit comes
// back as it was, and a body without candidates is returned without a copy.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel {

inline constexpr size_t kRewriteMaxBytes = size_t{4} << 20;
inline constexpr size_t kRewriteMaxDepth = 64;  // "/" in the rest beyond which nothing is rewritten
inline constexpr size_t kTemplateStackMax = 64;

enum class Content { none = 0, html = 1, js = 2, css = 3 };

Content tunnelClassifyContent(std::string_view contentType);
// The reference already reaches a ticket's path ("/t/<32 characters>", also below a prefix).
bool tunnelAlreadyPrefixed(std::string_view ref);
// The candidate rule: begins with "/", is "/" or has no second "/", and is not already prefixed.
bool tunnelCandidate(std::string_view ref);

// The rewritten body, or nullopt when nothing needed a change; a result that would pass limit
// is a failure too (the Bounded functions then return false and leave out empty).
// With out unset on success, the body needs no change.
bool tunnelRewriteJSBounded(std::string_view body, std::string_view prefix, size_t limit,
                            std::optional<std::string>& out);
bool tunnelRewriteCSSBounded(std::string_view body, std::string_view prefix, size_t limit,
                             std::optional<std::string>& out);
// The index just past a regular-expression literal whose opening "/" is at `open`, and its flags.
size_t scanJSRegex(std::string_view body, size_t open);

// What a script that names the address starts with once those names are changed.
std::string_view tunnelScriptPrelude();

// The body rewritten for the request's rest, or nullopt when it goes out unchanged.
std::optional<std::string> tunnelRewriteJS(std::string_view body, std::string_view rest);
std::optional<std::string> tunnelRewriteCSS(std::string_view body, std::string_view rest);

}  // namespace tunnel
