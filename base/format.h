#pragma once
// A small printf for messages and errors: %s %d %v %w (plus %q %x %f %g %c %%),
// with flags '-', '0', '+', a width and a precision. %w prints an error's text, and errorf
// keeps that error's kind.
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

class FmtArg {
 public:
  enum class Type { str, i64, u64, f64, boolean, error, nil };

  FmtArg(std::string_view s) : type_(Type::str), s_(s) {}
  FmtArg(const std::string& s) : type_(Type::str), s_(s) {}
  FmtArg(const char* s) : type_(s ? Type::str : Type::nil), s_(s ? s : "") {}
  FmtArg(bool b) : type_(Type::boolean), u_(b) {}
  template <std::signed_integral T>
  FmtArg(T v) : type_(Type::i64), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : type_(Type::u64), u_(v) {}
  template <std::floating_point T>
  FmtArg(T v) : type_(Type::f64), d_(v) {}
  FmtArg(const Error& e) : type_(Type::error), s_(e.text()), err_(&e) {}
  FmtArg(const Error* e) : type_(e ? Type::error : Type::nil), s_(e ? std::string_view(e->text()) : ""), err_(e) {}
  FmtArg(std::nullptr_t) : type_(Type::nil) {}

  Type type() const { return type_; }
  std::string_view str() const { return s_; }
  int64_t i64() const { return i_; }
  uint64_t u64() const { return u_; }
  double f64() const { return d_; }
  const Error* error() const { return err_; }

 private:
  Type type_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
};

std::string formatv(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return formatv(fmt, {});
  } else {
    const FmtArg arr[] = {FmtArg(a)...};
    return formatv(fmt, arr);
  }
}

// An Error whose text is the formatted message; it takes the kind of the first %w argument.
Error errorfv(std::string_view fmt, std::span<const FmtArg> args);
template <class... A>
Error errorf(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return errorfv(fmt, {});
  } else {
    const FmtArg arr[] = {FmtArg(a)...};
    return errorfv(fmt, arr);
  }
}

// Number texts of messages and JSON.
std::string formatFloatG(double v);     // %v of a float: shortest digits, %e form when exp < -4 or >= 6
std::string formatFloatJSON(double v);  // the JSON encoder's number text
std::string quote(std::string_view s);  // a double-quoted, escaped string (%q)

}  // namespace base
