#pragma once
// Method-and-pattern routing: "[METHOD ]/path" patterns with {name} segments, {name...} (the
// rest of the path), {$} (exact trailing slash) and a trailing slash for a whole subtree; the
// most specific matching pattern wins whatever the order of registration; a GET pattern also
// serves HEAD; a pattern without method serves every method. Unmatched paths get "404 page not
// found", unmatched methods 405 with Allow, unclean paths and subtree roots without their
// slash a 301.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace base {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a pattern; a malformed pattern or one that conflicts with a registered one
  // (neither more specific, both may match one request) is an error.
  Result<void> tryHandle(std::string_view pattern, Handler h);
  // The same, aborting on error (a programming mistake).
  void handle(std::string_view pattern, Handler h);

  struct Match {
    const Handler* handler = nullptr;  // null: no pattern matched
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> values;
    std::string redirect;  // set: answer 301 with this location
    std::string allow;     // no handler but other methods would match: the Allow list
  };
  // Routes method and escaped path (query not included).
  Match match(std::string_view method, std::string_view path) const;

  // Serves one request: redirects, 404, 405 or the matched handler with its path values.
  boost::asio::awaitable<void> serve(Request& req, ResponseWriter& w) const;
  // A handler that serves through this router (which must outlive it).
  Handler handler() const;
  // Headers that the router's own redirects carry for a path below `prefix` (a path ending in
  // "/"; the path without that slash counts too), before or after cleaning.
  void redirectHeaders(std::string prefix, std::function<void(Headers&)> set);

  struct Pattern;

 private:
  std::vector<std::unique_ptr<Pattern>> patterns_;
  // The patterns that may match a path of n segments, for each n up to the longest pattern's,
  // and those that may match a longer one; each in the order of registration.
  std::vector<std::vector<const Pattern*>> bySegments_;
  std::vector<const Pattern*> longer_;
  // Patterns of a method and literal segments only, by their path: one of them with the
  // request's own method is the best match, found without walking the table.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<const Pattern*>, TextHash, std::equal_to<>> literal_;
  std::vector<std::pair<std::string, std::function<void(Headers&)>>> redirectHeaders_;
};

// The cleaned path: "/" in front, empty and "." segments dropped, ".." resolved (never above
// the root), the trailing slash kept.
std::string cleanPath(std::string_view p);

}  // namespace base
