#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace base {
namespace {

struct Directive {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

void pad(std::string& out, std::string_view body, const Directive& sp, bool numeric) {
  int n = static_cast<int>(utf8::count(body));
  if (sp.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string shortestScientific(double v, int& exp10, std::string& digits) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // s = [-]d[.ddd]e±XX
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  exp10 = std::stoi(s.substr(e + 1));
  digits.clear();
  for (char c : mant)
    if (c >= '0' && c <= '9') digits += c;
  return s;
}

std::string goExp(std::string_view mantissa, int exp10) {
  std::string out(mantissa);
  out += 'e';
  out += exp10 < 0 ? '-' : '+';
  int a = exp10 < 0 ? -exp10 : exp10;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string fmtFloat(double v, char verb, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  if (verb == 'f') {
    auto r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
    return std::string(buf, r.ptr);
  }
  if (verb == 'e') {
    auto r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, prec);
    return std::string(buf, r.ptr);
  }
  // 'g'
  if (prec >= 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, prec == 0 ? 1 : prec);
    return std::string(buf, r.ptr);
  }
  return formatFloatG(v);
}

std::string hexOf(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* h = upper ? up : lo;
  std::string out;
  for (unsigned char c : s) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

std::string typeName(const FmtArg& a) {
  switch (a.type()) {
    case FmtArg::Type::str: return "string";
    case FmtArg::Type::i64: return "int";
    case FmtArg::Type::u64: return "uint";
    case FmtArg::Type::f64: return "float64";
    case FmtArg::Type::boolean: return "bool";
    case FmtArg::Type::error: return "*errors.errorString";
    case FmtArg::Type::nil: return "<nil>";
  }
  return "?";
}

std::string plain(const FmtArg& a) {
  switch (a.type()) {
    case FmtArg::Type::str:
    case FmtArg::Type::error: return std::string(a.str());
    case FmtArg::Type::i64: return std::to_string(a.i64());
    case FmtArg::Type::u64: return std::to_string(a.u64());
    case FmtArg::Type::f64: return formatFloatG(a.f64());
    case FmtArg::Type::boolean: return a.u64() ? "true" : "false";
    case FmtArg::Type::nil: return "<nil>";
  }
  return {};
}

void one(std::string& out, char verb, const Directive& sp, const FmtArg& a) {
  using T = FmtArg::Type;
  std::string body;
  bool numeric = false;
  switch (verb) {
    case 'v':
    case 's':
    case 'w':
      if (verb != 'v' && (a.type() == T::i64 || a.type() == T::u64 || a.type() == T::f64 || a.type() == T::boolean)) {
        body = "%!" + std::string(1, verb) + "(" + typeName(a) + "=" + plain(a) + ")";
        break;
      }
      if (a.type() == T::f64 && sp.prec >= 0) {
        body = fmtFloat(a.f64(), 'g', sp.prec);
      } else {
        body = plain(a);
        numeric = a.type() == T::i64 || a.type() == T::u64 || a.type() == T::f64;
        if (sp.plus && numeric && body[0] != '-') body = "+" + body;
        if (sp.prec >= 0 && (a.type() == T::str || a.type() == T::error)) body = utf8::cut(body, sp.prec);
      }
      break;
    case 'd':
      if (a.type() == T::i64 || a.type() == T::u64) {
        body = plain(a);
        if (sp.plus && body[0] != '-') body = "+" + body;
        numeric = true;
      } else {
        body = "%!d(" + typeName(a) + "=" + plain(a) + ")";
      }
      break;
    case 'x':
    case 'X': {
      bool up = verb == 'X';
      if (a.type() == T::str || a.type() == T::error) {
        body = hexOf(a.str(), up);
      } else if (a.type() == T::i64 || a.type() == T::u64) {
        bool neg = a.type() == T::i64 && a.i64() < 0;
        uint64_t u = a.type() == T::u64 ? a.u64() : static_cast<uint64_t>(neg ? -(a.i64() + 1) + 1 : a.i64());
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
        body.assign(buf, r.ptr);
        if (up)
          for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (neg) body = "-" + body;
        numeric = true;
      } else {
        body = "%!x(" + typeName(a) + "=" + plain(a) + ")";
      }
      break;
    }
    case 'o':
      if (a.type() == T::i64 || a.type() == T::u64) {
        bool neg = a.type() == T::i64 && a.i64() < 0;
        uint64_t u = a.type() == T::u64 ? a.u64() : static_cast<uint64_t>(neg ? -(a.i64() + 1) + 1 : a.i64());
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, u, 8);
        body.assign(buf, r.ptr);
        if (neg) body = "-" + body;
        numeric = true;
      } else {
        body = "%!o(" + typeName(a) + "=" + plain(a) + ")";
      }
      break;
    case 'q':
      body = a.type() == T::str || a.type() == T::error ? quote(a.str()) : plain(a);
      break;
    case 'c':
      if (a.type() == T::i64 || a.type() == T::u64) {
        body = utf8::encode(static_cast<char32_t>(a.type() == T::i64 ? a.i64() : a.u64()));
      } else {
        body = "%!c(" + typeName(a) + "=" + plain(a) + ")";
      }
      break;
    case 'f':
    case 'e':
    case 'g':
      if (a.type() == T::f64) {
        body = fmtFloat(a.f64(), verb, verb == 'g' ? sp.prec : (sp.prec < 0 ? 6 : sp.prec));
      } else if (a.type() == T::i64 || a.type() == T::u64) {
        body = "%!" + std::string(1, verb) + "(" + typeName(a) + "=" + plain(a) + ")";
      } else {
        body = "%!" + std::string(1, verb) + "(" + typeName(a) + "=" + plain(a) + ")";
      }
      if (sp.plus && !body.empty() && body[0] != '-' && body[0] != '%') body = "+" + body;
      numeric = true;
      break;
    default:
      body = "%!" + std::string(1, verb) + "(" + typeName(a) + "=" + plain(a) + ")";
  }
  pad(out, body, sp, numeric);
}

}  // namespace

std::string formatv(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Directive sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    if (i < f.size() && f[i] >= '1' && f[i] <= '9') {
      sp.width = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.width = sp.width * 10 + (f[i++] - '0');
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') sp.prec = sp.prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    one(out, verb, sp, args[argi++]);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += typeName(args[k]) + "=" + plain(args[k]);
    }
    out += ")";
  }
  return out;
}

Error errorfv(std::string_view f, std::span<const FmtArg> args) {
  ErrorKind kind = ErrorKind::none;
  // Find the argument the first %w consumes.
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    if (i < f.size() && f[i] == '%') continue;
    while (i < f.size() && std::string_view("-0+ #.0123456789").find(f[i]) != std::string_view::npos) ++i;
    if (i >= f.size()) break;
    if (f[i] == 'w' && argi < args.size()) {
      if (const Error* e = args[argi].error()) kind = e->kind();
      break;
    }
    ++argi;
  }
  return Error(formatv(f, args), kind);
}

std::string formatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  int exp10 = 0;
  std::string digits;
  std::string sci = shortestScientific(v, exp10, digits);
  // Shortest %e: mantissa as to_chars wrote it, exponent with at least two digits.
  if (exp10 < -4 || exp10 >= 6) return goExp(sci.substr(0, sci.find('e')), exp10);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string formatFloatJSON(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  double a = std::fabs(v);
  char buf[512];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    int exp10 = 0;
    std::string digits;
    std::string sci = shortestScientific(v, exp10, digits);
    std::string mant = sci.substr(0, sci.find('e'));
    std::string out = mant + "e" + (exp10 < 0 ? "-" : "+") + std::to_string(exp10 < 0 ? -exp10 : exp10);
    return out;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  utf8::forEach(s, [&](char32_t cp, std::string_view raw, bool valid) {
    if (!valid) {
      out += "\\x" + hexOf(raw, false);
      return;
    }
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\a': out += "\\a"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '\v': out += "\\v"; return;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (!utf8::isPrint(cp)) {
      char buf[16];
      if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out += raw;
    }
  });
  out += '"';
  return out;
}

}  // namespace base
