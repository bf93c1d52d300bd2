/*
 * Turns text into numbers with std::from_chars, or digit by digit for PlainUnsigned, after helpers
 * that fix where a number may start. The Scanf and Plain readers advance the caller's position
 * only on success, so a failed read leaves it before any white space. The whole-token readers take
 * no position and judge the rest of the token instead. Nothing is kept between calls.
 */
#include "foundation/TextNumbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace Vm::IC {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipSpace(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && IsTextSpace(s[pos])) ++pos;
}

// The scanf rule's start: the sign's position, or s.size() when no number
// starts at pos.
std::size_t ScanfStart(std::string_view s, std::size_t pos, bool real) {
  SkipSpace(s, pos);
  std::size_t digits = pos;
  if (digits < s.size() && (s[digits] == '+' || s[digits] == '-')) ++digits;
  // Demanding a digit or point here keeps out "inf" and "nan", which from_chars would accept. A
  // lone "." passes for a real and is refused later by from_chars.
  if (digits >= s.size() || !(IsDigit(s[digits]) || (real && s[digits] == '.'))) return s.size();
  return pos;
}

template <class T>
TextNumber ScanfReal(std::string_view s, std::size_t& pos, T& value) {
  std::size_t at = ScanfStart(s, pos, true);
  if (at == s.size()) return TextNumber::kNoNumber;
  // A digit or point is known to follow the sign, so "+-5" never gets this far.
  if (s[at] == '+') ++at;  // from_chars takes only a minus sign
  const char* first = s.data() + at;
  const char* last = s.data() + s.size();
  T v{};
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return TextNumber::kNoNumber;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports both ways out of range alike; the wider type tells
    // an underflow from an overflow.
    long double wide = 0;
    const auto w = std::from_chars(first, last, wide, std::chars_format::general);
    // A value outside T's range is either tiny or huge, so comparing with 1 separates the two: as
    // f32, "-1e-50" becomes -0 while "1e50" is refused.
    if (w.ec != std::errc{} || !(std::fabs(wide) < 1.0L)) return TextNumber::kOutOfRange;
    v = std::signbit(wide) ? -T{0} : T{0};
  }
  value = v;
  // r.ptr is also set past the number when it was out of range, so an underflow consumes its whole
  // text.
  pos = static_cast<std::size_t>(r.ptr - s.data());
  return TextNumber::kNumber;
}

// The whole-token rule's start: after white space and an explicit '+' (a
// second sign stays, so that the read fails on it).
const char* TokenStart(const char* p, const char* end) {
  while (p != end && IsTextSpace(*p)) ++p;
  if (p != end && *p == '+' && p + 1 != end && p[1] != '-' && p[1] != '+') ++p;
  return p;
}

// Stricter than the leading side: "12 \t" is a number, but "12\n" is kTrailing.
TextNumber TokenEnd(const char* p, const char* end) {
  for (; p != end; ++p) {
    if (*p != ' ' && *p != '\t') return TextNumber::kTrailing;
  }
  return TextNumber::kNumber;
}

}  // namespace

bool IsTextSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

TextNumber ScanfNumber(std::string_view s, std::size_t& pos, i32& value) {
  std::size_t at = ScanfStart(s, pos, false);
  if (at == s.size()) return TextNumber::kNoNumber;
  if (s[at] == '+') ++at;
  // Reading stops at the first non-digit: "12.5" gives 12 and leaves pos at the point.
  const auto r = std::from_chars(s.data() + at, s.data() + s.size(), value, 10);
  if (r.ec == std::errc::result_out_of_range) return TextNumber::kOutOfRange;
  if (r.ec != std::errc{}) return TextNumber::kNoNumber;
  pos = static_cast<std::size_t>(r.ptr - s.data());
  return TextNumber::kNumber;
}

TextNumber ScanfNumber(std::string_view s, std::size_t& pos, f32& value) { return ScanfReal(s, pos, value); }
TextNumber ScanfNumber(std::string_view s, std::size_t& pos, f64& value) { return ScanfReal(s, pos, value); }

TextNumber WholeTokenNumber(std::string_view token, i32& value) {
  const char* end = token.data() + token.size();
  const auto [stop, ec] = std::from_chars(TokenStart(token.data(), end), end, value, 10);
  if (ec == std::errc::invalid_argument) return TextNumber::kNoNumber;
  if (ec == std::errc::result_out_of_range) return TextNumber::kOutOfRange;
  // value is already written when this reports kTrailing: "12px" leaves 12 in it.
  return TokenEnd(stop, end);
}

TextNumber WholeTokenNumber(std::string_view token, f64& value) {
  const char* end = token.data() + token.size();
  // The general format reads no hexadecimal forms.
  const auto [stop, ec] = std::from_chars(TokenStart(token.data(), end), end, value, std::chars_format::general);
  if (ec == std::errc::invalid_argument) return TextNumber::kNoNumber;
  if (ec == std::errc::result_out_of_range) return TextNumber::kOutOfRange;
  // from_chars reads "nan" without an error, so it has to be caught here; value holds the NaN by
  // then.
  if (std::isnan(value)) return TextNumber::kNoNumber;
  return TokenEnd(stop, end);
}

bool PlainUnsigned(std::string_view s, std::size_t& pos, u32& value) {
  std::size_t i = pos;
  SkipSpace(s, i);
  const std::size_t start = i;
  u64 v = 0;
  while (i < s.size() && IsDigit(s[i])) {
    v = v * 10 + static_cast<u64>(s[i++] - '0');
    // Checked after each digit, so v * 10 + 9 cannot wrap u64 however long the text: 4294967295
    // passes, 4294967296 fails.
    if (v > 0xFFFFFFFFu) return false;
  }
  if (i == start) return false;
  value = static_cast<u32>(v);
  pos = i;
  return true;
}

bool PlainDecimal(std::string_view s, std::size_t& pos, f64& value) {
  std::size_t i = pos;
  std::size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  // Counting digits on both sides of the point accepts "5." and ".5" but refuses ".".
  if (digits == 0) return false;
  const char* first = s.data() + pos;
  const char* last = s.data() + i;
  f64 v = 0;
  // Only the scanned span is offered, so "1e5" reads as 1 with pos left at the "e".
  const auto r = std::from_chars(first, last, v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v)) return false;
  value = v;
  pos = i;
  return true;
}

}  // namespace Vm::IC
