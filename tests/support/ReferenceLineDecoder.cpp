/*
 * Turns a packed line into 16-bit samples through one of three routines chosen by mode, all
 * reading from a BitSource. Each routine takes groups of eight samples, two alternating channels
 * with four samples each, and then the width % 8 samples left over. Every field advances the
 * shared bit position, so the order of the reads is the format itself and must not change.
 */
#include "support/ReferenceLineDecoder.h"

#include <algorithm>

#include "capture/SimpleCompress.h"
#include "support/LineEncoder.h"

namespace lumetra::test {
namespace {

// Bit n of the line is bit 31 - n % 32 of little-endian word n / 32. Bytes
// past the data read as zeros.
class BitSource {
 public:
  explicit BitSource(std::span<const u8> data) : data_(data) {}

  // Within a word the bits run from the top of byte 3 down to byte 0: bit 0 of the line is bit 7
  // of byte 3, and bit 8 is bit 7 of byte 2. The position moves on even past the data, which
  // Overran relies on.
  u32 Bit() {
    const u64 word = pos_ / 32;
    const u32 bitInWord = 31 - static_cast<u32>(pos_ % 32);
    const u64 byte = word * 4 + bitInWord / 8;
    ++pos_;
    if (byte >= data_.size()) return 0;
    return (data_[byte] >> (bitInWord % 8)) & 1u;
  }
  u32 Bits(u32 n) {
    u32 v = 0;
    for (u32 i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  // Width code: 10 -> 3, 11 -> 2, 010 -> 1, 011 -> 4, 0010 -> 6, 0011 -> 5,
  // 00010 -> 0, 00011 -> 7, 00001 -> 8, 00000 -> 9.
  i32 WidthCode() {
    if (Bit()) return Bit() ? 2 : 3;
    if (Bit()) return Bit() ? 4 : 1;
    if (Bit()) return Bit() ? 5 : 6;
    if (Bit()) return Bit() ? 7 : 0;
    return Bit() ? 8 : 9;
  }
  // Only whole words count: 10 bytes give a limit of 64 bits.
  bool Overran() const { return pos_ > data_.size() / 4 * 32; }

 private:
  std::span<const u8> data_;
  u64 pos_ = 0;
};

// Selector bit (1 keeps the width), else a width code; both channels.
void SelectorWidths(BitSource& in, i32 w[2], ReferenceLineStats& stats) {
  for (int c = 0; c < 2; ++c) {
    if (in.Bit()) {
      ++stats.keptWidths;
    } else {
      w[c] = in.WidthCode();
      ++stats.codedWidths;
    }
  }
}

// d - (2^(w + 4) - 1), written as the decoders compute it.
i64 DeltaOf(u32 d, i32 w) { return i64{d} - i64{4095u >> (static_cast<u32>(8 - w) & 31)}; }

void DecodeDelta(BitSource& in, u32 width, u32 mode, u16* out, ReferenceLineStats& stats) {
  const bool generic = mode != 3 && mode != 8 && mode != 11;
  const u32 shift = ModeOutputShift(mode);
  // The start width matters when the first selector keeps it. At -2 a delta has 3 bits and spans
  // -3 to 4; at 0 it has 5 bits and spans -15 to 16.
  i32 w[2] = {generic ? -2 : 0, generic ? -2 : 0};
  // The dedicated decoder's running values are 32-bit and wrap.
  u32 run[2] = {0, 0};
  u64 x = 0;
  for (u64 g = 0; g < width / 8; ++g) {
    ++stats.groups;
    SelectorWidths(in, w, stats);
    if (w[0] == 9 || w[1] == 9) ++stats.rawGroups;
    for (int pair = 0; pair < 4; ++pair) {
      for (int c = 0; c < 2; ++c) {
        if (w[c] == 9) {
          run[c] = in.Bits(16);
        } else {
          const i64 next = i64{static_cast<i32>(run[c])} + DeltaOf(in.Bits(static_cast<u32>(w[c] + 5)), w[c]);
          if (generic && (next < 0 || next > 65535)) ++stats.clamps;
          // Without the clamp, 0 - 15 is kept as a wrapped 32-bit value, and the output takes its
          // low 16 bits: 65521 when the shift is 0.
          run[c] = generic ? static_cast<u32>(std::clamp<i64>(next, 0, 65535)) : static_cast<u32>(next);
        }
        out[x++] = static_cast<u16>(run[c] << shift);
      }
    }
  }
  for (; x < width; ++x) out[x] = static_cast<u16>(in.Bits(16) << shift);
}

void DecodeQuantized(BitSource& in, u32 width, u32 mode, u16* out, ReferenceLineStats& stats) {
  const u32 rawBits = mode == 9 ? 16 : 14;
  const i64 max = mode == 9 ? 65535 : 16383;
  const u32 shift = ModeOutputShift(mode);
  const u32 s = in.Bits(16) & 7;
  i32 w[2] = {mode == 9 ? -2 : 0, mode == 9 ? -2 : 0};
  i64 run[2] = {0, 0};
  u64 x = 0;
  for (u64 g = 0; g < width / 8; ++g) {
    ++stats.groups;
    for (int c = 0; c < 2; ++c) {
      // 0 announces a width code; 1, 2 and 3 move the width by -1, 0 and +1.
      const u32 d = in.Bits(2);
      if (d == 0) {
        w[c] = in.WidthCode();
        ++stats.codedWidths;
      } else {
        w[c] = w[c] - 2 + static_cast<i32>(d);
        ++(d == 2 ? stats.keptWidths : stats.movedWidths);
      }
    }
    const u32 e = in.Bit() ? 0 : 1 + in.Bits(2);
    if (w[0] == 9 || w[1] == 9) ++stats.rawGroups;
    for (int pair = 0; pair < 4; ++pair) {
      for (int c = 0; c < 2; ++c) {
        if (w[c] == 9) {
          run[c] = in.Bits(rawBits);
        } else {
          // With s = 3, e = 1 and width 4, 4 bits are read, scaled by 8 and biased by 63, so b = 8
          // means +1 and the span is -63 to 57. A larger e gives finer steps over nearly the same
          // span.
          const u32 b = in.Bits(s + e);
          // Widths are used as read: the shifted value is a 32-bit number.
          const i64 shifted = static_cast<i32>(b << (static_cast<u32>(w[c] - static_cast<i32>(e)) & 31));
          const i64 bias = 0xFFFFu >> (static_cast<u32>(17 - static_cast<i32>(s) - w[c]) & 31);
          const i64 next = run[c] + shifted - bias;
          if (next < 0 || next > max) ++stats.clamps;
          run[c] = std::clamp<i64>(next, 0, max);
        }
        out[x++] = static_cast<u16>(static_cast<u32>(run[c]) << shift);
      }
    }
  }
  for (; x < width; ++x) out[x] = static_cast<u16>(in.Bits(rawBits) << shift);
}

void DecodeCurve(BitSource& in, u32 width, u16* out, ReferenceLineStats& stats) {
  const u16* table = Vm::IC::SquareLawTable();
  i32 w[2] = {-2, -2};
  i64 index[2] = {0, 0};
  u64 x = 0;
  for (u64 g = 0; g < width / 8; ++g) {
    ++stats.groups;
    SelectorWidths(in, w, stats);
    // Width 4 already spans -255 to 256, enough to get from any of the 256 indices to any other.
    // The check comes before the group's delta bits are read.
    if (w[0] > 4 || w[1] > 4) {
      stats.invalid = true;
      for (; x < width; ++x) out[x] = 1;
      return;
    }
    for (int pair = 0; pair < 4; ++pair) {
      for (int c = 0; c < 2; ++c) {
        const i64 next = index[c] + DeltaOf(in.Bits(static_cast<u32>(w[c] + 5)), w[c]);
        if (next < 0 || next > 255) ++stats.clamps;
        index[c] = std::clamp<i64>(next, 0, 255);
        out[x++] = table[index[c]];
      }
    }
  }
  for (; x < width; ++x) out[x] = table[std::min<u32>(in.Bits(16), 255)];
}

}  // namespace

ReferenceLineStats ReferenceDecodeLine(std::span<const u8> line, u32 width, u32 mode, u16* out) {
  BitSource in(line);
  ReferenceLineStats stats;
  switch (mode) {
    case 6:
    case 12:
    case 9: DecodeQuantized(in, width, mode, out, stats); break;
    case 5: DecodeCurve(in, width, out, stats); break;
    default: DecodeDelta(in, width, mode, out, stats); break;
  }
  stats.overran = in.Overran();
  return stats;
}

}  // namespace lumetra::test
