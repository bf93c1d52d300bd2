/*
 * Runs one table of texts through six number readers and compares status, value and, for the
 * scanning ones, the position after the number. Each table row holds one expected result per
 * reader, so a row shows at once where the rules disagree. A second test covers what a failed scan
 * must leave alone: the position and the caller's variable.
 */
#include "foundation/TextNumbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace Vm::IC {
namespace {

constexpr f64 kInf = std::numeric_limits<f64>::infinity();

// What one rule makes of a text: its result, the value read and, for the
// rules that scan on, where the scan ends.
struct Read {
  TextNumber status;
  f64 value = 0;
  std::size_t end = 0;
};
// The end stays 0 for the whole-token readers, which report no position; the check skips it for
// them.
Read Number(f64 v, std::size_t end = 0) { return {TextNumber::kNumber, v, end}; }
const Read kNone{TextNumber::kNoNumber};
const Read kRange{TextNumber::kOutOfRange};
const Read kTrail{TextNumber::kTrailing};

// The texts on which the three rules part: the scanf rule of style texts
// (integer and real), the whole-token rule of colour-correction texts and
// the plain rule of GPS texts (unsigned and decimal).
TEST(TextNumbers, TheRulesPartWhereTheirFormatsDiffer) {
  // Rows are filled by position, so the order of these fields must match the columns of the table.
  struct Case {
    std::string text;
    Read scanfInt, scanfReal, tokenInt, tokenReal, plainUnsigned, plainDecimal;
  };
  // Ends count skipped blanks, so two blanks and 12 end at 4. The text 4294967296 is 2^32, one
  // past the largest u32: the plain unsigned reader reports no number, the signed integer readers
  // report out of range, and the real readers take it exactly. For 1e-400 the scanf rule yields 0,
  // while the whole-token rule calls it out of range.
  const std::vector<Case> cases = {
      {"12", Number(12, 2), Number(12, 2), Number(12), Number(12), Number(12, 2), Number(12, 2)},
      {"  12", Number(12, 4), Number(12, 4), Number(12), Number(12), Number(12, 4), kNone},
      {"+5", Number(5, 2), Number(5, 2), Number(5), Number(5), kNone, kNone},
      {"-5", Number(-5, 2), Number(-5, 2), Number(-5), Number(-5), kNone, kNone},
      {"+-5", kNone, kNone, kNone, kNone, kNone, kNone},
      {"12abc", Number(12, 2), Number(12, 2), kTrail, kTrail, Number(12, 2), Number(12, 2)},
      {"12 \t", Number(12, 2), Number(12, 2), Number(12), Number(12), Number(12, 2), Number(12, 2)},
      {"12\n", Number(12, 2), Number(12, 2), kTrail, kTrail, Number(12, 2), Number(12, 2)},
      {".5", kNone, Number(0.5, 2), kNone, Number(0.5), kNone, Number(0.5, 2)},
      {"1.5", Number(1, 1), Number(1.5, 3), kTrail, Number(1.5), Number(1, 1), Number(1.5, 3)},
      {"1e3", Number(1, 1), Number(1000, 3), kTrail, Number(1000), Number(1, 1), Number(1, 1)},
      {"inf", kNone, kNone, kNone, Number(kInf), kNone, kNone},
      {"nan", kNone, kNone, kNone, kNone, kNone, kNone},
      {"0x10", Number(0, 1), Number(0, 1), kTrail, kTrail, Number(0, 1), Number(0, 1)},
      {"4294967296", kRange, Number(4294967296.0, 10), kRange, Number(4294967296.0), kNone,
       Number(4294967296.0, 10)},
      {"1e-400", Number(1, 1), Number(0, 6), kTrail, kRange, Number(1, 1), Number(1, 1)},
      {"1e400", Number(1, 1), kRange, kTrail, kRange, Number(1, 1), Number(1, 1)},
      {"", kNone, kNone, kNone, kNone, kNone, kNone},
  };
  // Values arrive as f64, which holds each i32 and u32 exactly, so one check serves all readers
  // and can compare without a tolerance.
  auto check = [](const char* rule, TextNumber status, f64 value, std::size_t end, const Read& expected,
                  bool scans) {
    SCOPED_TRACE(rule);
    EXPECT_EQ(static_cast<int>(status), static_cast<int>(expected.status));
    // Without a number, neither value nor position is compared, so the shared constants for
    // failures leave both at 0.
    if (expected.status != TextNumber::kNumber) return;
    EXPECT_EQ(value, expected.value);
    if (scans) {
      EXPECT_EQ(end, expected.end);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    {
      std::size_t pos = 0;
      i32 v = 0;
      // The type of the variable picks the overload: i32 here reads an integer, f64 in the next
      // block a real.
      const TextNumber r = ScanfNumber(c.text, pos, v);
      check("scanf integer", r, v, pos, c.scanfInt, true);
    }
    {
      std::size_t pos = 0;
      f64 v = 0;
      const TextNumber r = ScanfNumber(c.text, pos, v);
      check("scanf real", r, v, pos, c.scanfReal, true);
    }
    {
      i32 v = 0;
      const TextNumber r = WholeTokenNumber(c.text, v);
      check("whole-token integer", r, v, 0, c.tokenInt, false);
    }
    {
      f64 v = 0;
      const TextNumber r = WholeTokenNumber(c.text, v);
      check("whole-token real", r, v, 0, c.tokenReal, false);
    }
    {
      std::size_t pos = 0;
      u32 v = 0;
      const bool ok = PlainUnsigned(c.text, pos, v);
      // The plain readers return only success or failure, so a number too large for them is
      // expected as no number, not as out of range.
      check("plain unsigned", ok ? TextNumber::kNumber : TextNumber::kNoNumber, v, pos, c.plainUnsigned, true);
    }
    {
      std::size_t pos = 0;
      f64 v = 0;
      const bool ok = PlainDecimal(c.text, pos, v);
      check("plain decimal", ok ? TextNumber::kNumber : TextNumber::kNoNumber, v, pos, c.plainDecimal, true);
    }
  }
}

// A scan that finds no number leaves the position where it was, so that the
// caller can read something else there.
TEST(TextNumbers, AFailedScanKeepsThePosition) {
  const std::string text = "x 1";
  std::size_t pos = 0;
  // Starting at 7 rather than 0 makes a failed read that clears its variable visible.
  i32 i = 7;
  EXPECT_EQ(ScanfNumber(text, pos, i), TextNumber::kNoNumber);
  u32 u = 7;
  EXPECT_FALSE(PlainUnsigned(text, pos, u));
  f64 d = 7;
  EXPECT_FALSE(PlainDecimal(text, pos, d));
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(d, 7.0);
  // Position 1 is the blank after the x. The scan skips it, reads the 1 and stops at 3, the length
  // of the text.
  pos = 1;
  EXPECT_EQ(ScanfNumber(text, pos, i), TextNumber::kNumber);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(pos, 3u);
}

}  // namespace
}  // namespace Vm::IC
