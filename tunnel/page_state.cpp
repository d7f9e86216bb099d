#include "tunnel/page_state.h"

#include <algorithm>
#include <ctime>

namespace tunnel {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// The default path of a cookie set by an answer to `path`: its folder.
std::string defaultPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  size_t last = path.rfind('/');
  return last == 0 ? "/" : std::string(path.substr(0, last));
}

}  // namespace

std::optional<base::SysTime> parseCookieDate(std::string_view text) {
  // The date's tokens, in any order: a time hh:mm:ss, a day of the month, a month's name and
  // a year; the delimiters are everything but letters, digits and ":".
  int hour = -1, minute = 0, second = 0, day = -1, month = -1, year = -1;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  size_t i = 0;
  while (i < text.size()) {
    auto token = [](char c) { return digit(c) || c == ':' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    while (i < text.size() && !token(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && token(text[i])) ++i;
    std::string_view t = text.substr(start, i - start);
    if (t.empty()) break;
    if (hour < 0 && t.find(':') != std::string_view::npos) {
      int h = 0, m = 0, s = 0;
      if (std::sscanf(std::string(t).c_str(), "%2d:%2d:%2d", &h, &m, &s) == 3) {
        hour = h, minute = m, second = s;
        continue;
      }
    }
    if (day < 0 && t.size() <= 2 && digit(t[0]) && (t.size() == 1 || digit(t[1]))) {
      day = std::stoi(std::string(t));
      continue;
    }
    if (month < 0 && t.size() >= 3) {
      for (int m = 0; m < 12; ++m)
        if (equalFold(t.substr(0, 3), kMonths[m])) month = m;
      if (month >= 0) continue;
    }
    if (year < 0 && t.size() >= 2 && t.size() <= 4 && std::all_of(t.begin(), t.end(), digit)) {
      year = std::stoi(std::string(t));
      if (year >= 70 && year <= 99) year += 1900;
      if (year >= 0 && year <= 69) year += 2000;
    }
  }
  if (hour < 0 || day < 1 || day > 31 || month < 0 || year < 1601 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

bool tunnelPageState::pathMatch(std::string_view cookiePath, std::string_view path) {
  if (path == cookiePath) return true;
  if (!path.starts_with(cookiePath)) return false;
  return cookiePath.ends_with('/') || path[cookiePath.size()] == '/';
}

void tunnelPageState::pruneLocked(base::SysTime now) {
  std::erase_if(cookies_, [&](const cookie& c) { return c.expires && *c.expires <= now; });
}

void tunnelPageState::setCookie(std::string_view line, std::string_view path, base::SysTime now, bool script) {
  size_t semi = line.find(';');
  std::string_view pair = line.substr(0, semi);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  cookie c;
  c.name = std::string(trim(pair.substr(0, eq)));
  c.value = std::string(trim(pair.substr(eq + 1)));
  if (c.name.empty() || c.name.size() + c.value.size() > kCookieMaxBytes) return;
  std::optional<int64_t> maxAge;
  std::string_view attrs = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
  while (!attrs.empty()) {
    size_t next = attrs.find(';');
    std::string_view a = trim(attrs.substr(0, next));
    attrs = next == std::string_view::npos ? std::string_view() : attrs.substr(next + 1);
    size_t aeq = a.find('=');
    std::string_view key = trim(a.substr(0, aeq)), val = aeq == std::string_view::npos ? "" : trim(a.substr(aeq + 1));
    if (equalFold(key, "path")) {
      if (val.starts_with('/')) c.path = std::string(val);
    } else if (equalFold(key, "max-age")) {
      bool neg = val.starts_with('-');
      std::string_view num = neg ? val.substr(1) : val;
      if (!num.empty() && std::all_of(num.begin(), num.end(), digit)) {
        int64_t n = num.size() > 12 ? int64_t{999999999999} : std::stoll(std::string(num));
        maxAge = neg ? -n : n;
      }
    } else if (equalFold(key, "expires")) {
      if (auto t = parseCookieDate(val)) c.expires = *t;
    } else if (equalFold(key, "httponly")) {
      c.httpOnly = true;
    }
  }
  if (maxAge) c.expires = *maxAge <= 0 ? base::SysTime::min() + std::chrono::seconds(1) : now + std::chrono::seconds(*maxAge);
  if (c.path.empty()) c.path = defaultPath(path);
  if (script && c.httpOnly) return;
  std::lock_guard lk(mu_);
  pruneLocked(now);
  auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const cookie& o) { return o.name == c.name && o.path == c.path; });
  if (same != cookies_.end()) {
    if (script && same->httpOnly) return;
    cookies_.erase(same);
  }
  if (c.expires && *c.expires <= now) return;  // a deletion
  c.order = next_++;
  cookies_.push_back(std::move(c));
  if (cookies_.size() > kCookiesPerTicket) {
    auto oldest = std::min_element(cookies_.begin(), cookies_.end(), [](const cookie& a, const cookie& b) { return a.order < b.order; });
    cookies_.erase(oldest);
  }
}

std::string tunnelPageState::joined(std::string_view path, base::SysTime now, bool all) {
  std::lock_guard lk(mu_);
  pruneLocked(now);
  std::vector<const cookie*> sent;
  for (const auto& c : cookies_)
    if ((all || !c.httpOnly) && pathMatch(c.path, path)) sent.push_back(&c);
  // Longer paths first, then the older ones, as browsers send them.
  std::sort(sent.begin(), sent.end(), [](const cookie* a, const cookie* b) {
    return a->path.size() != b->path.size() ? a->path.size() > b->path.size() : a->order < b->order;
  });
  std::string out;
  for (const cookie* c : sent) {
    size_t more = (out.empty() ? 0 : 2) + c->name.size() + 1 + c->value.size();
    if (out.size() + more > kCookieHeaderMaxBytes) break;
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

std::string tunnelPageState::cookieHeader(std::string_view path, base::SysTime now) { return joined(path, now, true); }

std::string tunnelPageState::visibleCookies(std::string_view path, base::SysTime now) { return joined(path, now, false); }

bool tunnelPageState::changeStorage(const storageChange& c) {
  std::lock_guard lk(mu_);
  // The size afterwards, found before anything changes.
  auto existing = [&](const std::string& k) -> const std::string* {
    if (c.clear) return nullptr;
    auto it = storage_.find(k);
    return it == storage_.end() ? nullptr : &it->second;
  };
  size_t bytes = c.clear ? 0 : storageBytes_;
  std::vector<std::string_view> gone;
  for (const auto& k : c.removed) {
    const std::string* e = existing(k);
    if (!e || c.set.contains(k) || std::find(gone.begin(), gone.end(), k) != gone.end()) continue;
    gone.push_back(k);
    bytes -= k.size() + e->size();
  }
  for (const auto& [k, v] : c.set) {
    if (const std::string* e = existing(k)) bytes -= k.size() + e->size();
    bytes += k.size() + v.size();
  }
  if (bytes > kStorageMaxBytes) return false;
  if (c.clear) storage_.clear();
  for (const auto& k : c.removed) storage_.erase(k);
  for (const auto& [k, v] : c.set) storage_[k] = v;
  storageBytes_ = bytes;
  return true;
}

std::map<std::string, std::string> tunnelPageState::storage() {
  std::lock_guard lk(mu_);
  return storage_;
}

}  // namespace tunnel
