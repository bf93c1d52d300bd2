/*
 * Turns rows of 16-bit values into compressed lines and keeps the values a decoder would get back
 * from them. EncodeFrame splits the rows into bands, and AppendLine picks the encoder for the
 * mode, lets it fill a BitWriter and flushes that to whole words at the end of the line. The
 * delta, curve and quantized encoders share one layout: groups of eight samples seen as two
 * interleaved channels, each with a running value and a current width, followed by a raw tail.
 * These states start afresh on each line, so lines can be encoded independently.
 */
#include "support/LineEncoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace lumetra::test {
namespace {

// Prefix code of each width 0..9: {code bits, length}.
struct Code {
  u32 bits;
  u32 length;
};
// No code is the beginning of another, so a reader knows where each ends without a stored length.
// Width 9 marks raw samples.
constexpr Code kWidthCode[10] = {
    {0b00010, 5}, {0b010, 3}, {0b11, 2},    {0b10, 2},    {0b011, 3},
    {0b0011, 4},  {0b0010, 4}, {0b00011, 5}, {0b00001, 5}, {0b00000, 5},
};

// Smallest k with delta in [-(2^k - 1), 2^k]: the delta range of a width
// w = k - 4 in the delta and curve families.
inline u32 DeltaRangeBits(i32 delta) {
  // The range is lopsided by one, hence delta - 1 on the positive side: 8 gives bit_width(7) = 3,
  // while -8 gives bit_width(8) = 4.
  return delta > 0 ? static_cast<u32>(std::bit_width(static_cast<u32>(delta - 1)))
                   : static_cast<u32>(std::bit_width(static_cast<u32>(-delta)));
}

// Groups of 8 with a selector bit and width code per channel, then 4 pairs of
// deltas d + 2^(w + 4) - 1 in w + 5 bits (16-bit raw values for width 9),
// then 16-bit raw tail samples. Widths above maxWidth become raw.
void EncodeSelectorGroups(std::span<const u16> v, i32 initialWidth, i32 maxWidth, BitWriter& out) {
  i32 w[2] = {initialWidth, initialWidth};
  i32 run[2] = {0, 0};
  const u64 groups = v.size() / 8;
  for (u64 g = 0; g < groups; ++g) {
    const u16* p = v.data() + 8 * g;
    for (int c = 0; c < 2; ++c) {
      u32 k = 0;
      // This pass only measures, so it follows the channel in a local copy; run must still hold
      // the previous group's last value when the deltas are written below.
      i32 prev = run[c];
      for (int j = 0; j < 4; ++j) {
        const i32 x = p[2 * j + c];
        k = std::max(k, DeltaRangeBits(x - prev));
        prev = x;
      }
      // A width of -2 (3-bit deltas) exists only as the generic decoder's
      // starting width; keep it while it fits.
      i32 chosen = (w[c] == -2 && k <= 2) ? -2 : std::max<i32>(static_cast<i32>(k) - 4, 0);
      // Width 9 is the raw marker, so a delta too wide for the family sends all four samples of
      // this channel uncompressed.
      if (chosen > maxWidth) chosen = 9;
      if (chosen == w[c]) {
        out.Put(1, 1);
      } else {
        out.Put(0, 1);
        out.PutWidthCode(static_cast<u32>(chosen));
        w[c] = chosen;
      }
    }
    // Samples go out interleaved, after the selectors of both channels. A reader therefore knows
    // both widths before the first sample.
    for (int j = 0; j < 4; ++j) {
      for (int c = 0; c < 2; ++c) {
        const i32 x = p[2 * j + c];
        if (w[c] == 9) {
          out.Put(static_cast<u32>(x), 16);
        } else {
          // The bias makes every covered delta non-negative. With width 0 it is 15, so deltas -15
          // to 16 become 0 to 31 in 5 bits.
          out.Put(static_cast<u32>(x - run[c] + ((1 << (w[c] + 4)) - 1)), static_cast<u32>(w[c] + 5));
        }
        // Raw samples update the running value too, so the next group can return to deltas.
        run[c] = x;
      }
    }
  }
  for (u64 i = groups * 8; i < v.size(); ++i) out.Put(v[i], 16);
}

// The quantized family's bias 0xFFFF >> (17 - s - w), shift counts taken
// modulo 32.
inline i64 QuantizedBias(u32 s, i32 w) {
  // For s = 7 and w = 0 the shift is 10 and the bias 63, which is 2^(s + w - 1) - 1.
  return 0xFFFFu >> (static_cast<u32>(17 - static_cast<i32>(s) - w) & 31);
}

// Plain division rounds toward zero; here -1 over 4 must give -1, not 0. The divisor must be
// positive.
i64 FloorDiv(i64 a, i64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

void BitWriter::PutWidthCode(u32 width) {
  if (width > 9) throw std::invalid_argument("BitWriter::PutWidthCode: width above 9");
  Put(kWidthCode[width].bits, kWidthCode[width].length);
}

void BitWriter::FinishInto(std::vector<u8>& out) {
  if (pending_ > 0) {
    // The leftover bits move to the top of the word and zeros fill the rest: five pending bits
    // 10110 become 0xB0000000. Older bits still in acc_ are cut off by the cast.
    words_.push_back(static_cast<u32>(acc_ << (32 - pending_)));
    pending_ = 0;
  }
  acc_ = 0;
  const u64 at = out.size();
  out.resize(at + words_.size() * 4);
  // Words are stored little-endian; the kit's hosts are little-endian.
  if (!words_.empty()) std::memcpy(out.data() + at, words_.data(), words_.size() * 4);
  // Emptying the writer lets the same object serve the next line, which then starts on a new word.
  words_.clear();
}

std::vector<u8> BitWriter::Finish() {
  std::vector<u8> out;
  FinishInto(out);
  return out;
}

std::vector<u8> BitsToBytes(std::string_view bits) {
  BitWriter w;
  for (char c : bits) {
    if (c == '0' || c == '1') w.Put(c == '1' ? 1 : 0, 1);
  }
  return w.Finish();
}

std::vector<u8> EncodeRawLine(std::span<const u16> values) {
  std::vector<u8> out(values.size() * 2);
  for (u64 i = 0; i < values.size(); ++i) {
    // Splitting by shifts gives little-endian bytes on any host.
    out[2 * i] = static_cast<u8>(values[i]);
    out[2 * i + 1] = static_cast<u8>(values[i] >> 8);
  }
  return out;
}

void EncodeDeltaLine(std::span<const u16> values, i32 initialWidth, BitWriter& out) {
  // Width 8 covers deltas from -4095 to 4096; anything wider goes raw.
  EncodeSelectorGroups(values, initialWidth, 8, out);
}

void EncodeCurveLine(std::span<const u16> indices, BitWriter& out) {
  for (u16 i : indices) {
    if (i > 255) throw std::invalid_argument("EncodeCurveLine: index above 255");
  }
  // Index deltas stay within [-255, 255], which width 4 covers.
  EncodeSelectorGroups(indices, -2, 4, out);
}

void EncodeQuantizedLine(std::span<const u16> values, u32 rawBits, u32 maxValue, i32 initialWidth,
                         const QuantizedOptions& options, BitWriter& out, std::vector<u16>* reconstructed) {
  // The stream has two bits for precision - 1, so 4 is the largest. The narrowest width tried is
  // precision + stepBits, and 8 is the widest that is not raw.
  if (options.precision > 4 || options.precision + options.stepBits > 8) {
    throw std::invalid_argument("EncodeQuantizedLine: precision above 4 or step above the widest width");
  }
  const u32 s = options.s & 7;
  out.Put(((options.headerHigh << 3) | s) & 0xFFFF, 16);
  std::vector<u16> recon(values.size());
  const u32 rawMask = (1u << rawBits) - 1;

  i32 w[2] = {initialWidth, initialWidth};
  i64 run[2] = {0, 0};
  const u64 groups = values.size() / 8;
  for (u64 g = 0; g < groups; ++g) {
    const u16* p = values.data() + 8 * g;
    // Deltas of each channel against the exact previous values.
    i64 delta[2][4];
    for (int c = 0; c < 2; ++c) {
      i64 prev = run[c];
      for (int j = 0; j < 4; ++j) {
        delta[c][j] = i64{p[2 * j + c]} - prev;
        prev = p[2 * j + c];
      }
    }
    // Tells whether all four deltas fit codes of s + e bits scaled by 2^(width - e). With s = 7
    // and width = e = 0 the range is -63 to 64.
    auto covers = [&](int c, i32 width, u32 e) {
      const i64 bias = QuantizedBias(s, width);
      const i64 hi = (((i64{1} << (s + e)) - 1) << (width - static_cast<i32>(e))) - bias;
      for (int j = 0; j < 4; ++j)
        if (delta[c][j] < -bias || delta[c][j] > hi) return false;
      return true;
    };

    i32 chosen[2];
    u32 e = 0;
    if (options.stepBits == 0) {
      // Step 1 needs width = precision, at most 4; wider deltas go raw.
      i32 k[2] = {-1, -1};
      for (int c = 0; c < 2; ++c) {
        for (i32 kk = 0; kk <= 4 && k[c] < 0; ++kk)
          if (covers(c, kk, static_cast<u32>(kk))) k[c] = kk;
      }
      // Both channels share one precision, so the larger need wins and the other channel widens to
      // match; the ranges nest, so its deltas still fit. A raw channel has k = -1 and does not
      // raise e.
      e = static_cast<u32>(std::max({k[0], k[1], 0}));
      for (int c = 0; c < 2; ++c) chosen[c] = k[c] < 0 ? 9 : static_cast<i32>(e);
    } else {
      e = options.precision;
      for (int c = 0; c < 2; ++c) {
        chosen[c] = 9;
        // Starting at e + stepBits keeps each step at 2^stepBits or more; the first width that
        // covers the deltas gives the finest step allowed.
        for (i32 ww = static_cast<i32>(e + options.stepBits); ww <= 8; ++ww) {
          if (covers(c, ww, e)) {
            chosen[c] = ww;
            break;
          }
        }
      }
    }

    for (int c = 0; c < 2; ++c) {
      const i32 step = chosen[c] - w[c];
      // Changes of -1, 0 and 1 are stored as 1, 2 and 3. That leaves 0 as the escape that
      // announces a full width code.
      if (step >= -1 && step <= 1) {
        out.Put(static_cast<u32>(step + 2), 2);
      } else {
        out.Put(0, 2);
        out.PutWidthCode(static_cast<u32>(chosen[c]));
      }
      w[c] = chosen[c];
    }
    // A single 1 bit means precision 0; otherwise a 0 bit is followed by e - 1 in two bits.
    if (e == 0) {
      out.Put(1, 1);
    } else {
      out.Put(0, 1);
      out.Put(e - 1, 2);
    }

    for (int j = 0; j < 4; ++j) {
      for (int c = 0; c < 2; ++c) {
        const i64 x = p[2 * j + c];
        if (w[c] == 9) {
          out.Put(static_cast<u32>(x) & rawMask, rawBits);
          run[c] = x & rawMask;
        } else {
          const i32 shift = w[c] - static_cast<i32>(e);
          const i64 bias = QuantizedBias(s, w[c]);
          const i64 stepSize = i64{1} << shift;
          // Adding half a step rounds to the nearest code. With s = 7, e = 0 and width 2 the bias
          // is 255 and the step 4, so a delta of 10 gives b = 267 / 4 = 66, which decodes to 264 -
          // 255 = 9.
          i64 b = FloorDiv(x - run[c] + bias + stepSize / 2, stepSize);
          // Widths were chosen from exact neighbours, but this delta starts from the reconstructed
          // value and may fall just outside the range; the clamp keeps b within its s + e bits.
          b = std::clamp<i64>(b, 0, (i64{1} << (s + e)) - 1);
          // Following the decoder's value rather than the input keeps rounding errors from adding
          // up along the line.
          run[c] = std::clamp<i64>(run[c] + (b << shift) - bias, 0, maxValue);
          out.Put(static_cast<u32>(b), s + e);
        }
        recon[8 * g + 2 * j + c] = static_cast<u16>(run[c]);
      }
    }
  }
  // Fewer than eight samples remain here; they carry no selectors and are stored raw.
  for (u64 i = groups * 8; i < values.size(); ++i) {
    out.Put(values[i] & rawMask, rawBits);
    recon[i] = static_cast<u16>(values[i] & rawMask);
  }
  if (reconstructed) *reconstructed = std::move(recon);
}

u32 ModeDataBits(u32 mode) {
  switch (mode) {
    case 3:
    case 6: return 14;
    case 11:
    case 12: return 12;
    case 5: return 8;
    default: return 16;
  }
}

// For modes 3, 6, 11 and 12, data bits and shift add up to 16. Mode 5 has no shift because its
// values are table indices.
u32 ModeOutputShift(u32 mode) {
  switch (mode) {
    case 3:
    case 6: return 2;
    case 11:
    case 12: return 4;
    default: return 0;
  }
}

namespace {

// One line appended to out; its reconstruction written to recon.
void AppendLine(u32 mode, std::span<const u16> values, const QuantizedOptions& options, BitWriter& bits,
                std::vector<u8>& out, u16* recon) {
  std::vector<u16> quantized;
  switch (mode) {
    case 0: {
      const std::vector<u8> raw = EncodeRawLine(values);
      out.insert(out.end(), raw.begin(), raw.end());
      std::copy(values.begin(), values.end(), recon);
      return;
    }
    case 3:
    case 8:
    case 11: EncodeDeltaLine(values, 0, bits); break;
    // Mode 12 shares the 14-bit raw size and limit of mode 6, although its data values have 12
    // bits.
    case 6:
    case 12: EncodeQuantizedLine(values, 14, 16383, 0, options, bits, &quantized); break;
    case 9: EncodeQuantizedLine(values, 16, 65535, -2, options, bits, &quantized); break;
    case 5: EncodeCurveLine(values, bits); break;
    default: EncodeDeltaLine(values, -2, bits); break;
  }
  bits.FinishInto(out);
  // Only the quantized encoder fills this vector, so empty means a lossless family whose
  // reconstruction is the input itself. An empty line also lands here and copies nothing.
  if (quantized.empty()) {
    std::copy(values.begin(), values.end(), recon);
  } else {
    std::copy(quantized.begin(), quantized.end(), recon);
  }
}

}  // namespace

std::vector<u8> EncodeLine(u32 mode, std::span<const u16> values, std::vector<u16>* reconstructed,
                           const QuantizedOptions& options) {
  BitWriter bits;
  std::vector<u8> out;
  std::vector<u16> recon(values.size());
  AppendLine(mode, values, options, bits, out, recon.data());
  if (reconstructed) *reconstructed = std::move(recon);
  return out;
}

EncodedFrame EncodeFrame(u32 mode, u32 width, u32 height, std::span<const u16> values, u32 threads,
                         const QuantizedOptions& options) {
  if (values.size() != u64{width} * height) throw std::invalid_argument("EncodeFrame: values do not fill the frame");
  EncodedFrame frame;
  frame.values.resize(values.size());
  frame.rowOffsets.resize(height);

  struct Band {
    u32 first = 0;
    u32 last = 0;
    std::vector<u8> bytes;
    std::vector<u64> offsets;
  };
  // At least one band and at most one per row, so zero threads or zero rows still give a single
  // band.
  const u32 bandCount = std::clamp<u32>(threads, 1, std::max<u32>(height, 1));
  const u32 perBand = (height + bandCount - 1) / std::max<u32>(bandCount, 1);
  std::vector<Band> bands(bandCount);
  auto encodeBand = [&](Band& band) {
    BitWriter bits;
    for (u32 r = band.first; r < band.last; ++r) {
      band.offsets.push_back(band.bytes.size());
      const u64 at = u64{r} * width;
      AppendLine(mode, values.subspan(at, width), options, bits, band.bytes, frame.values.data() + at);
    }
  };
  for (u32 b = 0; b < bandCount; ++b) {
    // Rounding up can leave late bands empty: 5 rows in 4 bands give 2, 2, 1 and 0 rows. The min
    // keeps their bounds inside the frame.
    bands[b].first = std::min(height, b * perBand);
    bands[b].last = std::min(height, (b + 1) * perBand);
  }
  if (bandCount == 1) {
    encodeBand(bands[0]);
  } else {
    std::vector<std::thread> workers;
    // Each worker touches only its own band and its own rows of frame.values, which was sized
    // beforehand, so no lock is needed.
    for (Band& band : bands) workers.emplace_back(encodeBand, std::ref(band));
    for (std::thread& t : workers) t.join();
  }

  u64 total = 0;
  for (const Band& band : bands) total += band.bytes.size();
  // Row offsets are 32-bit, so a larger frame could not be indexed.
  if (total > std::numeric_limits<u32>::max()) throw std::length_error("EncodeFrame: frame above 4 GiB");
  frame.data.reserve(total);
  for (const Band& band : bands) {
    // Band offsets count from the band's own start; base moves them to its place in the joined
    // data.
    const u64 base = frame.data.size();
    for (u32 r = band.first; r < band.last; ++r)
      frame.rowOffsets[r] = static_cast<u32>(base + band.offsets[r - band.first]);
    frame.data.insert(frame.data.end(), band.bytes.begin(), band.bytes.end());
  }
  return frame;
}

}  // namespace lumetra::test
