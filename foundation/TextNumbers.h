#pragma once
// Numbers read from texts by three rules. Style texts, colour-correction
// texts and the GPS texts of XMP packets write their numbers differently on
// purpose, so the rules stay apart; each is named after what it follows, and
// one test table holds the texts on which they part. None reads a
// hexadecimal form or depends on the locale; white space is the C locale's
// (blank, tab, line feed, vertical tab, form feed, carriage return).
#include <cstddef>
#include <string_view>

#include "foundation/Types.h"

namespace Vm::IC {

enum class TextNumber {
  kNumber,
  kNoNumber,    // no number where one must stand
  kOutOfRange,  // a number beyond the type (or, for a real, beyond double)
  kTrailing,    // a number followed by more than blanks and tabs
};

bool IsTextSpace(char c);

// The scanf rule (style texts), as scanf's %d and %f read: white space, an
// optional sign, decimal digits, for a real also a point, a fraction and an
// exponent. The number ends at the first character that cannot continue it;
// pos moves behind it, and what follows is the caller's. No infinity or NaN
// form. A real too small for its type reads as 0 of its sign.
TextNumber ScanfNumber(std::string_view text, std::size_t& pos, i32& value);
TextNumber ScanfNumber(std::string_view text, std::size_t& pos, f32& value);
TextNumber ScanfNumber(std::string_view text, std::size_t& pos, f64& value);

// The whole-token rule (colour-correction texts): the token is one number,
// after white space and one optional sign, in the general form for a real
// (an exponent, and infinity, which is not a number beyond double), followed
// by nothing but blanks and tabs. NaN is no number. A real too small for
// double is out of range.
TextNumber WholeTokenNumber(std::string_view token, i32& value);
TextNumber WholeTokenNumber(std::string_view token, f64& value);

// The plain rule (GPS texts): an unsigned decimal integer of 32 bits after
// white space, or a decimal of digits and at most one point with neither
// white space, sign nor exponent. pos moves behind the number; false when
// there is none.
bool PlainUnsigned(std::string_view text, std::size_t& pos, u32& value);
bool PlainDecimal(std::string_view text, std::size_t& pos, f64& value);

}  // namespace Vm::IC
