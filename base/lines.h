#pragma once
// Splitting text into lines.
#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

namespace base {

// The lines of s, each with its line feed (the last may lack one); no empty last piece.
inline std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t n = nl == std::string_view::npos ? s.size() : nl + 1;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// The pieces of s between line feeds, without them: one more than s has line feeds, so ""
// gives one empty piece and a final line feed an empty last piece. A range over s that copies
// nothing (s must outlive it).
class NewlinePieces {
 public:
  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(std::string_view s) : rest_(s) { next(); }
    std::string_view operator*() const { return piece_; }
    iterator& operator++() {
      if (last_) {
        done_ = true;
      } else {
        next();
      }
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    void next() {
      size_t nl = rest_.find('\n');
      piece_ = rest_.substr(0, nl);
      if (nl == std::string_view::npos) {
        last_ = true;
      } else {
        rest_.remove_prefix(nl + 1);
      }
    }
    std::string_view rest_, piece_;
    bool last_ = false, done_ = false;
  };

  explicit NewlinePieces(std::string_view s) : s_(s) {}
  iterator begin() const { return iterator(s_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view s_;
};

inline NewlinePieces splitAtNewlines(std::string_view s) { return NewlinePieces(s); }

// line without its line feed.
inline std::string_view withoutNewline(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

}  // namespace base
