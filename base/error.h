#pragma once
// Failures as values: Error carries its text and, for the recognised errors, a kind
// that survives wrapping.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind {
  none,
  refused,   // the source refuses the action ("refused")
  moved,     // the target control is stale ("moved")
  timeout,   // a bounded wait ran out
  notFound,  // the thing asked for does not exist
  closed,    // the peer or queue is gone
  tooLarge,  // a size limit was exceeded
  busy,      // a shared budget or queue is full
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::none)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::none;
};

template <class T = void>
using Result = std::expected<T, Error>;

// A failed Result, for `return base::fail("…");`.
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::none) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "<err's text>：<message>", keeping err's kind.
Error wrap(const Error& err, std::string_view message);

// The two recognised source errors, texts "refused" and "moved".
Error refusedError();
Error movedError();
// refused or moved error wrapped with a sentence: "refused：<message>".
Error refused(std::string_view message);
Error moved(std::string_view message);
inline bool isRefused(const Error& e) { return e.is(ErrorKind::refused); }
inline bool isMoved(const Error& e) { return e.is(ErrorKind::moved); }

}  // namespace base
