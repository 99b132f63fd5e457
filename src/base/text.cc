#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tovra::base {
namespace {

std::string Special(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Shortest digits of v (as written by to_chars in scientific form) turned
// into %g layout with the exponent rule -4 <= exp < 21-free threshold 6.
// Built in place: this runs for every number that a result or emission
// file writes.
std::string ShortestG(const char* begin, const char* end) {
  // begin..end holds e.g. "-1.2345e+07" or "5e-324".
  const char* e = std::find(begin, end, 'e');
  int exp = 0;
  std::from_chars(e + 1 + (e + 1 < end && e[1] == '+' ? 1 : 0), end, exp);
  const bool neg = begin < e && *begin == '-';
  char digits[32];
  size_t nd = 0;
  for (const char* p = begin + (neg ? 1 : 0); p < e && nd < sizeof digits; ++p)
    if (*p != '.') digits[nd++] = *p;
  std::string out;
  out.reserve(nd + 8 + static_cast<size_t>(std::abs(exp) < 6 ? std::abs(exp) : 0));
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, r.ptr);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return out;
  }
  size_t intlen = static_cast<size_t>(exp) + 1;
  if (nd <= intlen) {
    out.append(digits, nd);
    out.append(intlen - nd, '0');
  } else {
    out.append(digits, intlen);
    out += '.';
    out.append(digits + intlen, nd - intlen);
  }
  return out;
}

}  // namespace

std::string FormatG(double v) {
  if (!std::isfinite(v)) return Special(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ShortestG(buf, r.ptr);
}

std::string FormatG32(float v) {
  if (!std::isfinite(v)) return Special(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return ShortestG(buf, r.ptr);
}

std::string FormatF(double v, int decimals) {
  if (!std::isfinite(v)) return Special(v);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string FormatInt(int64_t v) { return std::to_string(v); }

namespace {
template <class T, class F>
std::string Join(std::span<const T> values, F f) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += f(values[i]);
  }
  out += ']';
  return out;
}
}  // namespace

std::string FormatList(std::span<const double> values) {
  return Join(values, [](double v) { return FormatG(v); });
}
std::string FormatList(std::span<const std::string> values) {
  return Join(values, [](const std::string& s) { return s; });
}
std::string FormatList(std::span<const int> values) {
  return Join(values, [](int v) { return std::to_string(v); });
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tovra::base
