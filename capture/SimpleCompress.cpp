#include "capture/SimpleCompress.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>

#include "foundation/ByteOrder.h"
#include "foundation/Platform.h"

namespace Vm::IC {
namespace {

// ---------------------------------------------------------------------------
// Bit reader over one line, most significant bit of each little-endian word
// first. A read takes the 64 bits of the current word and the next one in one
// load, so reads of a group whose widths are known do not wait on each other.
// The line's bytes end where the compressed data ends; past that the reader
// sees zero bits, so a corrupt line never reads outside the data.
class LineBits {
 public:
  LineBits(const u8* data, u64 size)
      : data_(data), size_(size), fastWords_(size >= 8 ? (size - 8) / 4 + 1 : 0) {}

  // The next n bits (0 to 32) without consuming them. Unchecked reads are
  // for stretches that Fits has vouched for.
  template <bool kChecked = true>
  u32 Peek(u32 n) const {
    const u64 word = pos_ >> 5;
    u64 pair;
    if (!kChecked || word < fastWords_) {
      pair = std::rotl(LoadU64(data_ + word * 4, false), 32);
    } else {
      pair = SlowPair(word);
    }
    return static_cast<u32>(((pair << (pos_ & 31)) >> 1) >> (63 - n));
  }
  void Skip(u32 n) { pos_ += n; }
  template <bool kChecked = true>
  u32 Read(u32 n) {
    const u32 v = Peek<kChecked>(n);
    pos_ += n;
    return v;
  }
  // Whether the next `bits` bits can be read without checks.
  bool Fits(u32 bits) const { return (pos_ + bits) >> 5 < fastWords_; }

  // Whether bits past the data were consumed. Only whole words carry bits: a
  // word cut by the end of the data misses its high bytes, which come first.
  bool Overran() const { return pos_ > size_ / 4 * 32; }

 private:
  // Word `word` in the high half and the next in the low half; bytes past the
  // end read as zeros.
  u64 SlowPair(u64 word) const {
    u64 out = 0;
    for (u64 w = word; w < word + 2; ++w) {
      u32 v = 0;
      for (u64 b = 0; b < 4; ++b) {
        const u64 at = w * 4 + b;
        if (at < size_) v |= u32{data_[at]} << (8 * b);
      }
      out = (out << 32) | v;
    }
    return out;
  }

  const u8* data_;
  u64 size_;
  u64 fastWords_;  // words whose pair can be loaded directly
  u64 pos_ = 0;    // bits consumed
};

// ---------------------------------------------------------------------------
// Width codes. The prefix code gives a width from 0 to 9 in 2 to 5 bits.
struct PrefixCode {
  u8 bits;
  u8 length;
  i8 width;
};
constexpr PrefixCode kWidthCodes[] = {
    {0b10, 2, 3},   {0b11, 2, 2},   {0b010, 3, 1},   {0b011, 3, 4},   {0b0010, 4, 6},
    {0b0011, 4, 5}, {0b00010, 5, 0}, {0b00011, 5, 7}, {0b00001, 5, 8}, {0b00000, 5, 9},
};

// One lookup gives the new width of a channel: either relative to the old
// one (delta 0 keeps it) or a width code's absolute value.
struct WidthStep {
  i8 value = 0;
  u8 length = 0;
  bool relative = false;
};

constexpr PrefixCode CodeFor5Bits(u32 v) {
  for (const PrefixCode& c : kWidthCodes)
    if ((v >> (5 - c.length)) == c.bits) return c;
  return {};
}

// Delta and curve families: a selector bit (1 keeps the width), else a width
// code; indexed by the next 6 bits.
constexpr std::array<WidthStep, 64> MakeSelectorWidthTable() {
  std::array<WidthStep, 64> t{};
  for (u32 v = 0; v < 64; ++v) {
    if (v & 32) {
      t[v] = {0, 1, true};
    } else {
      const PrefixCode c = CodeFor5Bits(v & 31);
      t[v] = {c.width, static_cast<u8>(c.length + 1), false};
    }
  }
  return t;
}

// Quantized family: a 2-bit d; d != 0 moves the width by d - 2, d = 0 is
// followed by a width code; indexed by the next 7 bits.
constexpr std::array<WidthStep, 128> MakeQuantizedWidthTable() {
  std::array<WidthStep, 128> t{};
  for (u32 v = 0; v < 128; ++v) {
    const u32 d = v >> 5;
    if (d != 0) {
      t[v] = {static_cast<i8>(static_cast<i32>(d) - 2), 2, true};
    } else {
      const PrefixCode c = CodeFor5Bits(v & 31);
      t[v] = {c.width, static_cast<u8>(c.length + 2), false};
    }
  }
  return t;
}

constexpr std::array<WidthStep, 64> kSelectorWidths = MakeSelectorWidthTable();
constexpr std::array<WidthStep, 128> kQuantizedWidths = MakeQuantizedWidthTable();

// Both channels' selector fields of a group (at most 6 bits each) in one
// lookup on the next 12 bits: the group header is on the line's critical path.
struct GroupWidths {
  i8 width0 = 0;
  i8 width1 = 0;
  u8 keep = 0;  // bit 0: channel 0 keeps its width, bit 1: channel 1
  u8 length = 0;
};

constexpr std::array<GroupWidths, 4096> MakeGroupWidthTable() {
  std::array<GroupWidths, 4096> t{};
  for (u32 v = 0; v < 4096; ++v) {
    const WidthStep& a = kSelectorWidths[v >> 6];
    const WidthStep& b = kSelectorWidths[(v << a.length >> 6) & 63];
    t[v] = {a.value, b.value, static_cast<u8>((a.relative ? 1 : 0) | (b.relative ? 2 : 0)),
            static_cast<u8>(a.length + b.length)};
  }
  return t;
}
constexpr std::array<GroupWidths, 4096> kGroupWidths = MakeGroupWidthTable();

template <bool kChecked>
inline void NextGroupWidths(LineBits& in, i32& w0, i32& w1) {
  const GroupWidths& g = kGroupWidths[in.Peek<kChecked>(12)];
  in.Skip(g.length);
  w0 = (g.keep & 1) ? w0 : g.width0;
  w1 = (g.keep & 2) ? w1 : g.width1;
}

template <bool kChecked>
inline i32 NextQuantizedWidth(LineBits& in, i32 width) {
  const WidthStep& s = kQuantizedWidths[in.Peek<kChecked>(7)];
  in.Skip(s.length);
  return s.relative ? width + s.value : s.value;
}

// The quantized family's extra precision e: 1 -> 0, else 0 then 2 bits -> 1 + them.
template <bool kChecked>
inline u32 NextPrecision(LineBits& in) {
  const u32 v = in.Peek<kChecked>(3);
  if (v & 4) {
    in.Skip(1);
    return 0;
  }
  in.Skip(3);
  return 1 + (v & 3);
}

// The usual quantized group header: both channels move their widths by -1,
// 0 or +1, then the precision field; one lookup on the next 7 bits replaces
// three dependent reads. length 0 marks a header with a width code.
struct QuantizedHeader {
  i8 step0 = 0;
  i8 step1 = 0;
  u8 precision = 0;
  u8 length = 0;
};

constexpr std::array<QuantizedHeader, 128> MakeQuantizedHeaderTable() {
  std::array<QuantizedHeader, 128> t{};
  for (u32 v = 0; v < 128; ++v) {
    const u32 d0 = v >> 5;
    const u32 d1 = (v >> 3) & 3;
    if (d0 == 0 || d1 == 0) continue;
    const bool noPrecision = (v & 4) != 0;
    t[v] = {static_cast<i8>(static_cast<i32>(d0) - 2), static_cast<i8>(static_cast<i32>(d1) - 2),
            static_cast<u8>(noPrecision ? 0 : 1 + (v & 3)), static_cast<u8>(noPrecision ? 5 : 7)};
  }
  return t;
}
constexpr std::array<QuantizedHeader, 128> kQuantizedHeaders = MakeQuantizedHeaderTable();

// A group takes at most 17 header bits and 4 pairs of at most 32 bits.
constexpr u32 kMaxGroupBits = 160;

// Widths and running values of the two channels; they carry from group to
// group within a line.
struct ChannelState {
  i32 w0;
  i32 w1;
  u32 run0 = 0;
  u32 run1 = 0;
};

// ---------------------------------------------------------------------------
// Delta family (modes 3, 8, 11, and unknown modes decoded as 8). The
// dedicated decoder keeps its running values in 32 bits without clamping;
// the generic one clamps them to [0, 65535].
template <bool kClamp>
inline u32 DeltaStep(u32 run, u32 d, u32 bias) {
  if constexpr (kClamp) {
    return static_cast<u32>(std::clamp(static_cast<i32>(run) + static_cast<i32>(d) - static_cast<i32>(bias), 0, 65535));
  } else {
    return run + d - bias;
  }
}

// 2^(w + 4) - 1 for widths -2 to 8; the shift count keeps its low 5 bits.
inline u32 DeltaBias(i32 w) { return 4095u >> (static_cast<u32>(8 - w) & 31); }

template <bool kClamp, u32 kShift, bool kChecked>
[[gnu::always_inline]] inline void DecodeDeltaGroup(LineBits& in, u16* out, ChannelState& c) {
  NextGroupWidths<kChecked>(in, c.w0, c.w1);
  if (c.w0 != 9 && c.w1 != 9) [[likely]] {
    // Both samples of a pair in one read of at most 26 bits.
    const u32 n1 = static_cast<u32>(c.w1 + 5);
    const u32 n = static_cast<u32>(c.w0 + 5) + n1;
    const u32 mask1 = (1u << n1) - 1;
    const u32 bias0 = DeltaBias(c.w0);
    const u32 bias1 = DeltaBias(c.w1);
#pragma GCC unroll 4
    for (u32 k = 0; k < 8; k += 2) {
      const u32 v = in.Read<kChecked>(n);
      c.run0 = DeltaStep<kClamp>(c.run0, v >> n1, bias0);
      c.run1 = DeltaStep<kClamp>(c.run1, v & mask1, bias1);
      out[k] = static_cast<u16>(c.run0 << kShift);
      out[k + 1] = static_cast<u16>(c.run1 << kShift);
    }
  } else {
    // A width of 9 makes that channel read 16-bit raw values.
    for (u32 k = 0; k < 8; k += 2) {
      c.run0 = c.w0 == 9 ? in.Read<kChecked>(16)
                         : DeltaStep<kClamp>(c.run0, in.Read<kChecked>(static_cast<u32>(c.w0 + 5)), DeltaBias(c.w0));
      c.run1 = c.w1 == 9 ? in.Read<kChecked>(16)
                         : DeltaStep<kClamp>(c.run1, in.Read<kChecked>(static_cast<u32>(c.w1 + 5)), DeltaBias(c.w1));
      out[k] = static_cast<u16>(c.run0 << kShift);
      out[k + 1] = static_cast<u16>(c.run1 << kShift);
    }
  }
}

// The line functions work on a local copy of the reader so that its position
// and the channel state stay in registers.
template <bool kClamp, u32 kShift>
void DecodeDeltaLine(LineBits& reader, u16* out, u32 width, i32 initialWidth) {
  LineBits in = reader;
  ChannelState c{initialWidth, initialWidth};
  const u32 groups = width / 8;
  for (u32 g = 0; g < groups; ++g, out += 8) {
    if (in.Fits(kMaxGroupBits)) [[likely]] {
      DecodeDeltaGroup<kClamp, kShift, false>(in, out, c);
    } else {
      DecodeDeltaGroup<kClamp, kShift, true>(in, out, c);
    }
  }
  for (u32 i = 0; i < width % 8; ++i) {
    out[i] = static_cast<u16>(in.Read(16) << kShift);
  }
  reader = in;
}

// ---------------------------------------------------------------------------
// Quantized family (modes 6 and 12 with 14-bit raw values and running values
// clamped to [0, 16383]; mode 9 with 16 bits and [0, 65535]). Widths move by
// small steps and are used as read; shift counts keep their low 5 bits.
template <u32 kMax>
inline u32 QuantizedStep(u32 run, u32 b, u32 shiftCount, u32 bias) {
  const i64 delta = static_cast<i64>(static_cast<i32>(b << shiftCount)) - static_cast<i64>(bias);
  return static_cast<u32>(std::clamp<i64>(static_cast<i64>(run) + delta, 0, kMax));
}

template <u32 kRawBits, u32 kMax, u32 kShift, bool kChecked>
[[gnu::always_inline]] inline void DecodeQuantizedGroup(LineBits& in, u16* out, u32 s, ChannelState& c) {
  u32 e;
  const QuantizedHeader& h = kQuantizedHeaders[in.Peek<kChecked>(7)];
  if (h.length != 0) [[likely]] {
    in.Skip(h.length);
    c.w0 += h.step0;
    c.w1 += h.step1;
    e = h.precision;
  } else {
    c.w0 = NextQuantizedWidth<kChecked>(in, c.w0);
    c.w1 = NextQuantizedWidth<kChecked>(in, c.w1);
    e = NextPrecision<kChecked>(in);
  }
  const u32 n = s + e;  // bits per sample, at most 11
  const u32 mask = (1u << n) - 1;
  const i32 se = static_cast<i32>(s);
  const i32 ei = static_cast<i32>(e);
  const u32 sh0 = static_cast<u32>(c.w0 - ei) & 31;
  const u32 sh1 = static_cast<u32>(c.w1 - ei) & 31;
  const u32 bias0 = 0xFFFFu >> (static_cast<u32>(17 - se - c.w0) & 31);
  const u32 bias1 = 0xFFFFu >> (static_cast<u32>(17 - se - c.w1) & 31);
  if (c.w0 != 9 && c.w1 != 9) [[likely]] {
#pragma GCC unroll 4
    for (u32 k = 0; k < 8; k += 2) {
      const u32 v = in.Read<kChecked>(2 * n);
      c.run0 = QuantizedStep<kMax>(c.run0, v >> n, sh0, bias0);
      c.run1 = QuantizedStep<kMax>(c.run1, v & mask, sh1, bias1);
      out[k] = static_cast<u16>(c.run0 << kShift);
      out[k + 1] = static_cast<u16>(c.run1 << kShift);
    }
  } else {
    for (u32 k = 0; k < 8; k += 2) {
      c.run0 = c.w0 == 9 ? in.Read<kChecked>(kRawBits) : QuantizedStep<kMax>(c.run0, in.Read<kChecked>(n), sh0, bias0);
      c.run1 = c.w1 == 9 ? in.Read<kChecked>(kRawBits) : QuantizedStep<kMax>(c.run1, in.Read<kChecked>(n), sh1, bias1);
      out[k] = static_cast<u16>(c.run0 << kShift);
      out[k + 1] = static_cast<u16>(c.run1 << kShift);
    }
  }
}

template <u32 kRawBits, u32 kMax, u32 kShift>
void DecodeQuantizedLine(LineBits& reader, u16* out, u32 width, i32 initialWidth) {
  LineBits in = reader;
  const u32 s = in.Read(16) & 7;  // line header
  ChannelState c{initialWidth, initialWidth};
  const u32 groups = width / 8;
  for (u32 g = 0; g < groups; ++g, out += 8) {
    if (in.Fits(kMaxGroupBits)) [[likely]] {
      DecodeQuantizedGroup<kRawBits, kMax, kShift, false>(in, out, s, c);
    } else {
      DecodeQuantizedGroup<kRawBits, kMax, kShift, true>(in, out, s, c);
    }
  }
  for (u32 i = 0; i < width % 8; ++i) {
    out[i] = static_cast<u16>(in.Read(kRawBits) << kShift);
  }
  reader = in;
}

// ---------------------------------------------------------------------------
// Print-once notices.
std::atomic<bool> g_unknownModePrinted{false};
std::atomic<bool> g_invalidCodePrinted{false};

bool FirstTime(std::atomic<bool>& printed) {
  return !printed.load(std::memory_order_relaxed) && !printed.exchange(true, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------------------
// Curve family (mode 5): running values are indices into the square-law
// table, kept in its range.
constexpr i32 kLastCurveIndex = kSquareLawEntries - 1;

inline u32 CurveStep(u32 index, u32 d, u32 bias) {
  return static_cast<u32>(
      std::clamp(static_cast<i32>(index) + static_cast<i32>(d) - static_cast<i32>(bias), 0, kLastCurveIndex));
}

void DecodeCurveLine(LineBits& in, u16* out, u32 width, const u16* table) {
  i32 w0 = -2;
  i32 w1 = -2;
  u32 index0 = 0;
  u32 index1 = 0;
  const u32 groups = width / 8;
  for (u32 g = 0; g < groups; ++g, out += 8) {
    NextGroupWidths<true>(in, w0, w1);
    if (w0 > 4 || w1 > 4) {
      // Invalid here: the rest of the line becomes 1, an odd last sample
      // included (it would otherwise keep whatever the row held), and the
      // line ends.
      if (FirstTime(g_invalidCodePrinted)) {
        std::fputs(kInvalidImageCodeNotice, stdout);
        std::fflush(stdout);
      }
      std::fill(out, out + (width - u64{g} * 8), u16{1});
      return;
    }
    const u32 n1 = static_cast<u32>(w1 + 5);
    const u32 n = static_cast<u32>(w0 + 5) + n1;
    const u32 mask1 = (1u << n1) - 1;
    const u32 bias0 = DeltaBias(w0);
    const u32 bias1 = DeltaBias(w1);
    for (u32 k = 0; k < 8; k += 2) {
      const u32 v = in.Read(n);
      index0 = CurveStep(index0, v >> n1, bias0);
      index1 = CurveStep(index1, v & mask1, bias1);
      out[k] = table[index0];
      out[k + 1] = table[index1];
    }
  }
  for (u32 i = 0; i < width % 8; ++i) {
    out[i] = table[std::min<u32>(in.Read(16), kLastCurveIndex)];
  }
}

u16 g_squareLaw[kSquareLawEntries];
OnceFlag g_squareLawOnce;

}  // namespace

const u16* SquareLawTable() {
  CallOnce(g_squareLawOnce, [] {
    for (u32 i = 0; i < kSquareLawEntries; ++i) {
      // Single precision for the square and the product, double for the rounding.
      const f32 x = static_cast<f32>(7 + 64 * i) / 16383.0f;
      const f32 q = std::pow(x, 2.0f) * 16383.0f;
      g_squareLaw[i] = static_cast<u16>(4 * static_cast<u32>(std::trunc(static_cast<f64>(q) + 0.5)));
    }
  });
  return g_squareLaw;
}

void cSimpleCompress::SetDimensions(u64 reserved, u32 width, u32 height) {
  reserved_ = reserved;
  width_ = width;
  height_ = height;
}

bool cSimpleCompress::DecodeLine(std::span<const u8> line, u16* out, u32 mode) {
  LineBits in(line.data(), line.size());
  switch (mode) {
    // Dedicated decoders start from widths 0.
    case 3: DecodeDeltaLine<false, 2>(in, out, width_, 0); break;
    case 8: DecodeDeltaLine<false, 0>(in, out, width_, 0); break;
    case 11: DecodeDeltaLine<false, 4>(in, out, width_, 0); break;
    case 6: DecodeQuantizedLine<14, 16383, 2>(in, out, width_, 0); break;
    case 12: DecodeQuantizedLine<14, 16383, 4>(in, out, width_, 0); break;
    // The generic decoder starts from widths -2.
    case 9: DecodeQuantizedLine<16, 65535, 0>(in, out, width_, -2); break;
    case 5:
      if (curve_ == nullptr) curve_ = SquareLawTable();
      DecodeCurveLine(in, out, width_, curve_);
      break;
    default:
      if (FirstTime(g_unknownModePrinted)) {
        std::printf(kUnknownEncodingModeNotice, static_cast<int>(mode));
        std::fflush(stdout);
      }
      DecodeDeltaLine<true, 0>(in, out, width_, -2);
      break;
  }
  return !in.Overran();
}

bool cSimpleCompress::UnknownModeNoticePrinted() { return g_unknownModePrinted.load(); }
bool cSimpleCompress::InvalidImageCodeNoticePrinted() { return g_invalidCodePrinted.load(); }

}  // namespace Vm::IC
