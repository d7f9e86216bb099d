#pragma once
// What a previewed app keeps between its pages, held by the relay per ticket: its cookies (set
// by its answers or by its scripts, sent back on its requests, never the relay's own) and the
// entries of its local storage. It lives and dies with the ticket.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace tunnel {

inline constexpr size_t kCookieMaxBytes = 4096;          // name and value of one cookie
inline constexpr size_t kCookiesPerTicket = 64;          // the least recently set go beyond
inline constexpr size_t kCookieHeaderMaxBytes = 16384;   // sent on one request
inline constexpr size_t kStorageMaxBytes = size_t{2} << 20;  // keys and values of the local storage

// A cookie date ("Wed, 21 Oct 2015 07:28:00 GMT" and the other forms browsers read).
std::optional<base::SysTime> parseCookieDate(std::string_view text);

class tunnelPageState {
 public:
  // A Set-Cookie value of an answer to a request at `path` (the app's path, no query); a
  // script's document.cookie write when `script` (it cannot set HttpOnly ones, nor replace them).
  void setCookie(std::string_view line, std::string_view path, base::SysTime now, bool script = false);
  // The Cookie header of a request at `path`, empty without a cookie.
  std::string cookieHeader(std::string_view path, base::SysTime now);
  // What document.cookie reads at `path`: the cookies that are not HttpOnly.
  std::string visibleCookies(std::string_view path, base::SysTime now);

  struct storageChange {
    std::map<std::string, std::string> set;
    std::vector<std::string> removed;
    bool clear = false;  // before the rest
  };
  // False (nothing changed) when the entries would pass kStorageMaxBytes.
  bool changeStorage(const storageChange& c);
  std::map<std::string, std::string> storage();

 private:
  struct cookie {
    std::string name, value, path;
    std::optional<base::SysTime> expires;
    bool httpOnly = false;
    uint64_t order = 0;  // when it was set
  };
  static bool pathMatch(std::string_view cookiePath, std::string_view path);
  void pruneLocked(base::SysTime now);
  std::string joined(std::string_view path, base::SysTime now, bool all);

  std::mutex mu_;
  std::vector<cookie> cookies_;
  uint64_t next_ = 0;
  std::map<std::string, std::string> storage_;
  size_t storageBytes_ = 0;
};

}  // namespace tunnel
