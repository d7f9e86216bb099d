// SGR-coded lines: every row as its printable text with colours and attributes written only as
// SGR sequences, each line starting plain and ending with a reset when it ends styled.
#include <charconv>

#include "sources/term.h"

namespace sources {
namespace {

constexpr char kEsc = '\x1b';

struct flagCode {
  int code;
  uint16_t bit;
};
constexpr flagCode kSgrFlags[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {7, 32}, {8, 64}, {9, 128}, {53, 256}};

std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The parts of s between seps, into out (kept between calls so that no line allocates).
void split(std::string_view s, char sep, std::vector<std::string_view>& out) {
  out.clear();
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

std::string join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ';';
    out += parts[i];
  }
  return out;
}

}  // namespace

void sgr::apply(std::string_view params) {
  if (params.empty()) {
    *this = {};
    return;
  }
  thread_local std::vector<std::string_view> ps, subs;
  split(params, ';', ps);
  for (size_t i = 0; i < ps.size(); ++i) {
    std::string_view p = ps[i];
    size_t colon = p.find(':');
    std::string_view head = p.substr(0, colon);
    subs.clear();
    if (colon != std::string_view::npos) split(p.substr(colon + 1), ':', subs);
    if (p.empty()) {
      *this = {};
      continue;
    }
    std::optional<int> n = number(head);
    if (!n) continue;
    if (*n == 0) {
      *this = {};
      continue;
    }
    if (*n == 4 && subs.size() == 1 && subs[0] == "0") {
      f &= static_cast<uint16_t>(~8u);
      continue;
    }
    if (sgrFlagCode(*n, f)) continue;
    switch (*n) {
      case 39: fg.clear(); continue;
      case 49: bg.clear(); continue;
      case 59: ul.clear(); continue;
      default: break;
    }
    if ((*n >= 30 && *n <= 37) || (*n >= 90 && *n <= 97)) {
      fg = std::string(p);
      continue;
    }
    if ((*n >= 40 && *n <= 47) || (*n >= 100 && *n <= 107)) {
      bg = std::string(p);
      continue;
    }
    if (*n != 38 && *n != 48 && *n != 58) continue;
    std::string* into = *n == 38 ? &fg : *n == 48 ? &bg : &ul;
    std::string lead = std::to_string(*n);
    if (colon != std::string_view::npos) {
      if (subs.empty() || subs[0].size() != 1) continue;
      if (subs[0] == "5" && subs.size() >= 2) {
        *into = lead + ";5;" + std::string(subs[1]);
      } else if (subs[0] == "2" && subs.size() == 4) {
        *into = lead + ";2;" + join(subs, 1, 4);
      } else if (subs[0] == "2" && subs.size() >= 5) {
        *into = lead + ";2;" + join(subs, subs.size() - 3, subs.size());
      }
      continue;
    }
    if (i + 1 < ps.size() && ps[i + 1] == "2" && i + 4 < ps.size()) {
      *into = lead + ";2;" + join(ps, i + 2, i + 5);
      i += 4;
    } else if (i + 1 < ps.size() && ps[i + 1] == "5" && i + 2 < ps.size()) {
      *into = lead + ";5;" + std::string(ps[i + 2]);
      i += 2;
    }
  }
}

std::string sgr::code() const {
  std::string out;
  auto add = [&](std::string_view s) {
    if (!out.empty()) out += ';';
    out += s;
  };
  for (const auto& fc : kSgrFlags)
    if (f & fc.bit) add(std::to_string(fc.code));
  if (!fg.empty()) add(fg);
  if (!bg.empty()) add(bg);
  if (!ul.empty()) add(ul);
  return out;
}

bool sgr::blank() const { return bg.empty() && !(f & kSgrBlankFlags); }

std::string segLine(std::vector<sgrSeg> runs) {
  while (!runs.empty()) {
    sgrSeg& last = runs.back();
    if (!last.st.blank()) break;
    size_t end = last.text.find_last_not_of(' ');
    if (end != std::string::npos) {
      last.text.resize(end + 1);
      break;
    }
    runs.pop_back();
  }
  std::string out;
  sgr in;
  for (const auto& r : runs) {
    if (!(r.st == in)) {
      if (r.st.plain())
        out += "\x1b[0m";
      else if (in.plain())
        out += "\x1b[" + r.st.code() + "m";
      else
        out += "\x1b[0;" + r.st.code() + "m";
      in = r.st;
    }
    out += r.text;
  }
  if (!in.plain()) out += "\x1b[0m";
  return out;
}

std::pair<std::string, sgr> normLine(std::string_view line, sgr st) {
  std::vector<sgrSeg> runs;
  runs.reserve(8);
  std::string text;
  auto close = [&] {
    if (!text.empty()) runs.push_back({std::move(text), st});
    text.clear();
  };
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c != kEsc || i + 1 == line.size()) {
      size_t j = i;
      while (j < line.size() && static_cast<unsigned char>(line[j]) > 31 && line[j] != 127) ++j;
      if (j > i) {
        text.append(line.substr(i, j - i));
        i = j;
      } else {
        ++i;
      }
      continue;
    }
    char next = line[i + 1];
    if (next == '[') {
      size_t j = i + 2;
      while (j < line.size() && !(line[j] >= 0x40 && line[j] <= 0x7e)) ++j;
      if (j == line.size()) break;
      if (line[j] == 'm') {
        close();
        st.apply(line.substr(i + 2, j - i - 2));
      }
      i = j + 1;
    } else if (next == ']') {
      size_t j = i + 2;
      bool ended = false;
      while (j < line.size()) {
        if (line[j] == '\x07') {
          ended = true;
          ++j;
          break;
        }
        if (line[j] == kEsc && j + 1 < line.size() && line[j + 1] == '\\') {
          ended = true;
          j += 2;
          break;
        }
        ++j;
      }
      if (!ended) break;
      i = j;
    } else {
      i += 2;
    }
  }
  close();
  return {segLine(std::move(runs)), st};
}

std::vector<std::string> termLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  sgr st;
  for (const auto& l : lines) {
    auto [text, end] = normLine(l, st);
    out.push_back(std::move(text));
    st = std::move(end);
  }
  return out;
}

}  // namespace sources
