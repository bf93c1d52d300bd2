#include "capture/SimpleCompress.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/LineEncoder.h"
#include "support/ReferenceLineDecoder.h"
#include "support/SyntheticRaw.h"

namespace Vm::IC {
namespace {

using lumetra::test::BitsToBytes;
using lumetra::test::EncodeLine;
using lumetra::test::ModeDataBits;
using lumetra::test::ModeOutputShift;
using lumetra::test::QuantizedOptions;
using lumetra::test::ReferenceDecodeLine;
using lumetra::test::ReferenceLineStats;

constexpr u16 kGuard = 0xA5A5;
constexpr u32 kGuardSamples = 8;

// Line bytes in a heap block of exactly their size, so that the address
// sanitizer catches any read past the end.
class ExactBytes {
 public:
  explicit ExactBytes(const std::vector<u8>& bytes) : size_(bytes.size()), data_(new u8[bytes.size()]) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  std::span<const u8> Span() const { return {data_.get(), size_}; }

 private:
  u64 size_;
  std::unique_ptr<u8[]> data_;
};

struct Decoded {
  std::vector<u16> samples;
  bool complete = false;
};

// Decodes one line into a row with guard samples on both sides and checks
// that the guards survive.
Decoded DecodeOne(u32 mode, u32 width, const std::vector<u8>& bytes) {
  cSimpleCompress decoder;
  decoder.SetDimensions(0, width, 1);
  const ExactBytes in(bytes);
  std::vector<u16> row(width + 2 * kGuardSamples, kGuard);
  Decoded out;
  out.complete = decoder.DecodeLine(in.Span(), row.data() + kGuardSamples, mode);
  for (u32 i = 0; i < kGuardSamples; ++i) {
    EXPECT_EQ(row[i], kGuard) << "written before the row";
    EXPECT_EQ(row[kGuardSamples + width + i], kGuard) << "written past the row";
  }
  out.samples.assign(row.begin() + kGuardSamples, row.begin() + kGuardSamples + width);
  return out;
}

// The samples a decoder outputs for data values of a mode.
std::vector<u16> OutputOf(u32 mode, const std::vector<u16>& values) {
  std::vector<u16> out(values.size());
  for (u64 i = 0; i < values.size(); ++i) {
    out[i] = mode == 5 ? SquareLawTable()[values[i]] : static_cast<u16>(values[i] << ModeOutputShift(mode));
  }
  return out;
}

u64 CountOf(const std::string& text, const std::string& what) {
  u64 n = 0;
  for (u64 at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SquareLawTable, KnownEntries) {
  const u16* t = SquareLawTable();
  const std::vector<u16> first = {0, 0, 4, 8, 16, 28, 36, 52};
  for (u32 i = 0; i < first.size(); ++i) EXPECT_EQ(t[i], first[i]) << "entry " << i;
  EXPECT_EQ(t[128], 16412);
  EXPECT_EQ(t[255], 65084);
  for (u32 i = 1; i < kSquareLawEntries; ++i) EXPECT_LE(t[i - 1], t[i]) << "entry " << i;
  EXPECT_EQ(SquareLawTable(), t) << "built once";
}

// ---------------------------------------------------------------------------
// Round trips through the line encoder: every mode, widths without groups,
// with groups only, with a tail, odd and long, and content chosen to make the
// lines keep widths, code new ones, escape to raw values and clamp. The
// reference decoder's counts show that each line does what its row says.
enum class Content { kKeptWidths, kChangedWidths, kEscapes, kClamps };

struct RoundTripCase {
  u32 mode;
  Content content;
  u32 width;
};

std::string Name(const testing::TestParamInfo<RoundTripCase>& info) {
  const char* content[] = {"kept", "changed", "escapes", "clamps"};
  return "mode" + std::to_string(info.param.mode) + "_" + content[static_cast<int>(info.param.content)] + "_w" +
         std::to_string(info.param.width);
}

bool Quantized(u32 mode) { return mode == 6 || mode == 12 || mode == 9; }

std::vector<u16> MakeValues(const RoundTripCase& c) {
  const u32 bits = ModeDataBits(c.mode);
  const u64 seed = c.mode * 1000003ull + c.width * 31ull + static_cast<u64>(c.content);
  const u32 max = (1u << bits) - 1;
  std::vector<u16> v(c.width);
  switch (c.content) {
    case Content::kKeptWidths: return lumetra::test::SmoothValues(c.width, bits, seed);
    case Content::kChangedWidths: {
      // Noise whose amplitude changes from group to group.
      const std::vector<u16> noise = lumetra::test::RandomValues(c.width, 16, seed);
      for (u32 i = 0; i < c.width; ++i) {
        const u32 amplitude = 1u << ((i / 8) % (bits - 1));
        v[i] = static_cast<u16>(max / 2 + noise[i] % amplitude);
      }
      return v;
    }
    case Content::kEscapes:
      // Full-scale jumps: raw groups, then runs at full scale.
      for (u32 i = 0; i < c.width; ++i) v[i] = static_cast<u16>((i / 16) % 2 == 0 ? ((i & 1) ? 0 : max) : max);
      return v;
    case Content::kClamps: {
      // Blocks close to full scale and close to 0: coarse steps overshoot
      // them and the decoder clamps.
      const std::vector<u16> noise = lumetra::test::RandomValues(c.width, 16, seed);
      for (u32 i = 0; i < c.width; ++i) v[i] = static_cast<u16>((i / 16) % 2 == 0 ? max - noise[i] % 40 : noise[i] % 40);
      return v;
    }
  }
  return v;
}

class LineRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(LineRoundTrip, DecodesWhatTheEncoderWrote) {
  const RoundTripCase& c = GetParam();
  const std::vector<u16> values = MakeValues(c);
  QuantizedOptions options;
  if (c.content == Content::kClamps) {
    options.s = 4;
    options.stepBits = 3;
    options.precision = 1;
  }
  std::vector<u16> reconstructed;
  const std::vector<u8> bytes = EncodeLine(c.mode, values, &reconstructed, options);
  if (c.content != Content::kClamps) {
    EXPECT_EQ(reconstructed, values) << "the default encoders are lossless";
  }
  const Decoded d = DecodeOne(c.mode, c.width, bytes);
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(d.samples, OutputOf(c.mode, reconstructed));

  std::vector<u16> reference(c.width);
  const ReferenceLineStats stats = ReferenceDecodeLine(bytes, c.width, c.mode, reference.data());
  EXPECT_EQ(reference, d.samples);
  EXPECT_FALSE(stats.overran);
  if (c.width < 200) return;  // too few groups to show a feature
  switch (c.content) {
    case Content::kKeptWidths: EXPECT_GT(stats.keptWidths, stats.groups / 2); break;
    case Content::kChangedWidths: EXPECT_GT(stats.codedWidths + stats.movedWidths, stats.groups / 2); break;
    case Content::kEscapes: EXPECT_GT(stats.rawGroups, 0u); break;
    case Content::kClamps: EXPECT_GT(stats.clamps, 0u); break;
  }
}

std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> out;
  for (u32 mode : {3u, 8u, 11u, 6u, 12u, 9u, 5u, 13u})
    for (Content content : {Content::kKeptWidths, Content::kChangedWidths, Content::kEscapes, Content::kClamps}) {
      // The lossless encoders of the delta and curve families never lean on
      // the clamp; only quantized steps can overshoot. Width 8 covers every
      // delta of 12-bit data and of curve indices, so they never escape.
      if (content == Content::kClamps && !Quantized(mode)) continue;
      if (content == Content::kEscapes && (mode == 11 || mode == 5)) continue;
      for (u32 width : {1u, 7u, 8u, 16u, 17u, 203u, 11607u}) out.push_back({mode, content, width});
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryMode, LineRoundTrip, testing::ValuesIn(RoundTripCases()), Name);

// The same line at every byte alignment decodes the same.
TEST(cSimpleCompress, LinesNeedNoAlignment) {
  for (u32 mode : {3u, 8u, 11u, 6u, 12u, 9u, 5u, 13u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const u32 width = 203;
    const std::vector<u16> values = lumetra::test::SmoothValues(width, ModeDataBits(mode), mode);
    const std::vector<u8> bytes = EncodeLine(mode, values);
    const Decoded aligned = DecodeOne(mode, width, bytes);
    for (u32 offset = 1; offset < 8; ++offset) {
      std::vector<u8> shifted(offset, 0xEE);
      shifted.insert(shifted.end(), bytes.begin(), bytes.end());
      const ExactBytes in(shifted);
      cSimpleCompress decoder;
      decoder.SetDimensions(0, width, 1);
      std::vector<u16> row(width);
      EXPECT_TRUE(decoder.DecodeLine(in.Span().subspan(offset), row.data(), mode));
      EXPECT_EQ(row, aligned.samples) << "offset " << offset;
    }
  }
}

// ---------------------------------------------------------------------------
// The fast decoders against the bit-by-bit reference on random bit streams:
// pure noise, encoded lines with flipped bits, and truncated lines, so that
// widths drift, raw groups, clamps, wraps and invalid curve codes all occur.
TEST(cSimpleCompress, FastDecodersMatchTheReferenceOnRandomBits) {
  std::mt19937_64 random(20261219);
  // The print-once notices of modes 5 and 13 go out here, so that the loop
  // prints nothing but its failures.
  testing::internal::CaptureStdout();
  DecodeOne(5, 9, BitsToBytes("0 00011 1"));
  DecodeOne(13, 8, {});
  testing::internal::GetCapturedStdout();
  for (u32 mode : {3u, 8u, 11u, 6u, 12u, 9u, 5u, 13u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    ReferenceLineStats total;
    u64 lines = 0, mismatches = 0;
    for (u32 width : {1u, 7u, 8u, 16u, 17u, 203u, 4099u}) {
      for (int trial = 0; trial < 60; ++trial) {
        std::vector<u8> bytes;
        const int kind = trial % 3;
        if (kind == 0) {
          bytes.resize(random() % (width * 3 + 16));
          for (u8& b : bytes) b = static_cast<u8>(random());
        } else {
          const std::vector<u16> values = trial % 2 ? lumetra::test::SmoothValues(width, ModeDataBits(mode), random())
                                                    : lumetra::test::RandomValues(width, ModeDataBits(mode), random());
          bytes = EncodeLine(mode, values);
          if (kind == 1 && !bytes.empty()) {
            for (u64 flips = 1 + random() % 6; flips > 0; --flips) bytes[random() % bytes.size()] ^= 1 << (random() % 8);
          } else {
            bytes.resize(random() % (bytes.size() + 1));
          }
        }
        const Decoded fast = DecodeOne(mode, width, bytes);
        std::vector<u16> reference(width);
        const ReferenceLineStats stats = ReferenceDecodeLine(bytes, width, mode, reference.data());
        ++lines;
        if (fast.samples != reference || fast.complete == stats.overran) {
          if (++mismatches <= 3) ADD_FAILURE() << "width " << width << ", " << bytes.size() << " bytes, kind " << kind;
        }
        total.rawGroups += stats.rawGroups;
        total.clamps += stats.clamps;
        total.movedWidths += stats.movedWidths;
        total.invalid = total.invalid || stats.invalid;
        total.overran = total.overran || stats.overran;
      }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << lines << " lines";
    // The streams reach the decoders' unusual paths (in mode 5 a width of 9
    // is invalid).
    if (mode != 5) {
      EXPECT_GT(total.rawGroups, 0u);
    }
    EXPECT_TRUE(total.overran);
    if (mode == 13 || mode == 5 || Quantized(mode)) {
      EXPECT_GT(total.clamps, 0u);
    }
    if (Quantized(mode)) {
      EXPECT_GT(total.movedWidths, 0u);
    }
    if (mode == 5) {
      EXPECT_TRUE(total.invalid);
    }
  }
}

// ---------------------------------------------------------------------------
// Lines written bit by bit from the line layout, independent of the encoder.
struct BitCase {
  const char* name;
  u32 mode;
  u32 width;
  std::vector<u8> bytes;
  std::vector<u16> expected;
};

TEST(cSimpleCompress, HandWrittenLines) {
  const std::vector<BitCase> cases = {
      {"word order: little-endian words, most significant bit first", 8, 3,
       {0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0xBC, 0x9A}, {0x1234, 0x5678, 0x9ABC}},
      {"mode 8 keeps widths 0: 5-bit deltas d - 15, running values not clamped", 8, 8,
       BitsToBytes("1 1  10011 01111  11111 00000  01110 11111  01111 10000"),
       {4, 0, 20, 65521, 19, 1, 19, 2}},
      {"mode 13 keeps widths -2: 3-bit deltas d - 3, clamped at 0", 13, 8,
       BitsToBytes("1 1  111 000  110 101  000 011  010 111"), {4, 0, 7, 2, 4, 2, 3, 6}},
      {"mode 8 with coded widths 1 and 0 wraps below 0", 8, 8,
       BitsToBytes("0 010 0 00010  100011 10100  111111 01111  000000 00000  011111 10000"),
       {4, 5, 36, 5, 5, 65526, 5, 65527}},
      {"mode 13 with the same codes decodes as mode 8 but clamps", 13, 8,
       BitsToBytes("0 010 0 00010  100011 10100  111111 01111  000000 00000  011111 10000"),
       {4, 5, 36, 5, 5, 0, 5, 1}},
      {"width 9 makes channel 0 read 16-bit raw values for the group", 8, 8,
       BitsToBytes("0 00000 1  0001001000110100 10000  1111111111111111 10001  "
                   "0000000000000000 01111  1000000000000001 01110"),
       {0x1234, 1, 0xFFFF, 3, 0, 3, 0x8001, 2}},
      {"mode 3 outputs 16383 as 65532", 3, 1, BitsToBytes("0011111111111111"), {65532}},
      {"mode 11 outputs 4095 as 65520", 11, 1, BitsToBytes("0000111111111111"), {65520}},
      {"mode 3 keeps the low 16 bits of the shifted running value", 3, 16,
       BitsToBytes("0 00000 0 00000  "
                   "0011111111111100 0000111111111111  0011111111111100 0000111111111111  "
                   "0011111111111100 0000111111111111  0011111111111100 0000111111111111  "
                   "0 00010 0 00010  10010 10000  01111 01111  10000 01111  01111 01111"),
       {65520, 16380, 65520, 16380, 65520, 16380, 65520, 16380, 65532, 16384, 65532, 16384, 0, 16384, 0,
        16384}},
      {"mode 12 keeps tail values to 14 bits and shifts by 4", 12, 1, BitsToBytes("0000000000000000 00111111111111"),
       {65520}},
      {"mode 6 clamps running values at 16383 and 0 and goes on from there", 6, 16,
       BitsToBytes("0000000000000010  "
                   "00 00000 00 00010 1  11111111111100 10  11111111111100 01  11111111111100 00  "
                   "11111111111100 00  "
                   "00 10 11 1  11 11  01 00  10 10  11 01"),
       {65520, 4, 65520, 4, 65520, 0, 65520, 0, 65532, 12, 65504, 0, 65508, 4, 65532, 0}},
      {"mode 9: header s = 3, precision e = 2, widths 4 and 2 from -2", 9, 9,
       BitsToBytes("1010101111001011  00 011 00 11 0 01  11111 10100  10000 00000  00000 11111  10001 01111  "
                   "1011111011101111"),
       {61, 5, 62, 0, 0, 16, 5, 16, 0xBEEF}},
      {"mode 5: square-law entries of running indices, 128 gives 16412, 256 reads entry 255", 5, 10,
       BitsToBytes("0 011 1  101111111 011  011111111 111  010000000 100  111111110 000  "
                   "0000000000000111 0000000100101100"),
       {16412, 0, 16412, 16, 0, 28, 65084, 4, 52, 65084}},
      {"mode 5: a width above 4 sets the rest of the line to 1, the odd last sample too", 5, 17,
       BitsToBytes("1 1  011 011  011 011  011 011  011 011  0 0011 1"),
       {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const BitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = DecodeOne(c.mode, c.width, c.bytes);
    EXPECT_EQ(d.samples, c.expected);
    EXPECT_TRUE(d.complete);
  }
}

// ---------------------------------------------------------------------------
// Notices.
TEST(cSimpleCompress, UnknownModeNoticeOnceAndDecodedAsModeEight) {
  const bool before = cSimpleCompress::UnknownModeNoticePrinted();
  const std::vector<u16> values = lumetra::test::SmoothValues(40, 16, 5);
  // A line written for the generic decoder (widths from -2).
  const std::vector<u8> bytes = EncodeLine(13, values);
  testing::internal::CaptureStdout();
  const Decoded first = DecodeOne(13, 40, bytes);
  const Decoded second = DecodeOne(77, 40, bytes);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.samples, values);
  EXPECT_EQ(second.samples, values);
  EXPECT_EQ(CountOf(out, "cSimpleCompress::DecodeLine: unknown encoding mode ("), before ? 0u : 1u);
  if (!before) {
    EXPECT_EQ(out, "cSimpleCompress::DecodeLine: unknown encoding mode (13)");
  }
  EXPECT_TRUE(cSimpleCompress::UnknownModeNoticePrinted());
}

TEST(cSimpleCompress, InvalidImageCodeNoticeOnce) {
  const bool before = cSimpleCompress::InvalidImageCodeNoticePrinted();
  const std::vector<u8> bytes = BitsToBytes("0 00011 1");  // width 7 in the first group
  testing::internal::CaptureStdout();
  const Decoded first = DecodeOne(5, 9, bytes);
  const Decoded second = DecodeOne(5, 9, bytes);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<u16> expected(9, 1);
  EXPECT_EQ(first.samples, expected);
  EXPECT_EQ(second.samples, expected);
  EXPECT_EQ(out, before ? "" : "Invalid image code");
  EXPECT_TRUE(cSimpleCompress::InvalidImageCodeNoticePrinted());
}

// ---------------------------------------------------------------------------
// Truncated and corrupt lines: reads stay inside the data, writes inside the
// row, and a line that needed missing bits says so.
TEST(cSimpleCompress, TruncatedLinesAreReported) {
  for (u32 mode : {3u, 8u, 11u, 6u, 12u, 9u, 5u, 13u}) {
    const u32 width = 203;
    const std::vector<u16> values = lumetra::test::SmoothValues(width, ModeDataBits(mode), mode);
    const std::vector<u8> bytes = EncodeLine(mode, values);
    for (u64 cut : {u64{1}, u64{3}, u64{4}, u64{5}, bytes.size() / 2, bytes.size()}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " cut " + std::to_string(cut));
      const std::vector<u8> shorter(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(DecodeOne(mode, width, shorter).complete);
    }
  }
}

TEST(cSimpleCompress, EmptyLineDecodesZeroBits) {
  // All-zero bits in mode 8 code width 9 for both channels: raw zeros.
  const Decoded d = DecodeOne(8, 19, {});
  EXPECT_FALSE(d.complete);
  EXPECT_EQ(d.samples, std::vector<u16>(19, 0));
}

TEST(cSimpleCompress, GarbageStaysInsideDataAndRow) {
  testing::internal::CaptureStdout();  // notices of modes 5 and 13
  for (u32 mode : {3u, 8u, 11u, 6u, 12u, 9u, 5u, 13u}) {
    for (u64 size : {u64{0}, u64{3}, u64{4}, u64{64}, u64{5000}}) {
      for (u32 width : {1u, 8u, 17u, 1000u, 4099u}) {
        for (u64 seed = 0; seed < 4; ++seed) {
          SCOPED_TRACE("mode " + std::to_string(mode) + " size " + std::to_string(size) + " width " +
                       std::to_string(width));
          const std::vector<u16> noise = lumetra::test::RandomValues(size, 8, seed * 7919 + size + width);
          const std::vector<u8> bytes(noise.begin(), noise.end());
          const Decoded d = DecodeOne(mode, width, bytes);
          // At these sizes a line of this width needs more bits than the data
          // hold (a group takes at least 5); only the curve mode may stop
          // early, at an invalid group.
          if (mode != 5 && size * 8 < width) {
            EXPECT_FALSE(d.complete);
          }
        }
      }
    }
  }
  testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace Vm::IC
