#pragma once
// Writers of compressed raw lines and frames in every line-encoding mode, for
// decoder tests and sample frames. A line is a run of 32-bit words stored
// little-endian, each filled from its most significant bit down.
//
// Data values per mode: 16 bits for modes 0, 8, 9 and modes the decoder does
// not know (decoded as 8), 14 bits for 3 and 6, 12 bits for 11 and 12, and
// square-law table indices 0..255 for mode 5.
#include <span>
#include <string_view>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

class BitWriter {
 public:
  // The low `bits` bits of value, most significant first; bits 0 to 32.
  void Put(u32 value, u32 bits) {
    if (bits == 0) return;
    if (bits < 32) value &= (1u << bits) - 1;
    acc_ = (acc_ << bits) | value;
    pending_ += bits;
    if (pending_ >= 32) {
      pending_ -= 32;
      words_.push_back(static_cast<u32>(acc_ >> pending_));
    }
  }
  // The prefix code of a width from 0 to 9.
  void PutWidthCode(u32 width);

  u64 BitCount() const { return u64{words_.size()} * 32 + pending_; }
  // All words so far, the last one completed with zero bits, as bytes.
  std::vector<u8> Finish();
  // The same, appended to out.
  void FinishInto(std::vector<u8>& out);

 private:
  std::vector<u32> words_;
  u64 acc_ = 0;
  u32 pending_ = 0;
};

// A bit string of '0' and '1' as line bytes; any other character only
// separates fields for the reader.
std::vector<u8> BitsToBytes(std::string_view bits);

// Mode 0: the values as little-endian 16-bit samples, 2 bytes each.
std::vector<u8> EncodeRawLine(std::span<const u16> values);

// Delta family. initialWidth is where the decoder starts its widths: 0 for
// the dedicated modes 3, 8 and 11, -2 for modes decoded as 8 by the generic
// decoder. Lossless: the decoder reproduces the values.
void EncodeDeltaLine(std::span<const u16> values, i32 initialWidth, BitWriter& out);

// Quantized family: modes 6 and 12 (rawBits 14, values clamped to 16383,
// initial widths 0) and mode 9 (rawBits 16, 65535, initial widths -2).
struct QuantizedOptions {
  u32 s = 7;           // the line header's low 3 bits: base bits per sample
  u32 headerHigh = 0;  // the header's other 13 bits, ignored by decoders
  // 0: lossless (widths equal to the precision e, steps of 1). Otherwise
  // deltas are quantized in steps of at least 2^stepBits, with e = precision.
  u32 stepBits = 0;
  u32 precision = 0;
};
// Returns in reconstructed the values the decoder produces (equal to the
// input when lossless).
void EncodeQuantizedLine(std::span<const u16> values, u32 rawBits, u32 maxValue, i32 initialWidth,
                         const QuantizedOptions& options, BitWriter& out, std::vector<u16>* reconstructed);

// Mode 5: square-law table indices (0..255), lossless.
void EncodeCurveLine(std::span<const u16> indices, BitWriter& out);

// One line in any mode with default options; reconstructed (may be null)
// receives the data values the decoder produces.
std::vector<u8> EncodeLine(u32 mode, std::span<const u16> values, std::vector<u16>* reconstructed = nullptr,
                           const QuantizedOptions& options = {});

// Bits of a mode's data values, and the left shift of its output samples.
u32 ModeDataBits(u32 mode);
u32 ModeOutputShift(u32 mode);

struct EncodedFrame {
  std::vector<u8> data;         // the lines one after another; mode 0 lines packed, others word-aligned
  std::vector<u32> rowOffsets;  // byte offset of each row's line
  std::vector<u16> values;      // width x height data values the decoder reconstructs
};

// Encodes width x height values (row-major) line by line; threads > 1 encodes
// bands of rows in parallel with the same result.
EncodedFrame EncodeFrame(u32 mode, u32 width, u32 height, std::span<const u16> values, u32 threads = 1,
                         const QuantizedOptions& options = {});

}  // namespace lumetra::test
