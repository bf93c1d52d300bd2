#pragma once
// Line decoder of the compressed raw frame: turns one compressed sensor line
// into one row of 16-bit samples. A line is a run of little-endian 32-bit
// words read from the most significant bit down; every line decodes from its
// own start.
#include <span>

#include "foundation/Types.h"

namespace Vm::IC {

// Notices printed on standard output once per process.
inline constexpr const char kUnknownEncodingModeNotice[] =
    "cSimpleCompress::DecodeLine: unknown encoding mode (%i)";
inline constexpr const char kInvalidImageCodeNotice[] = "Invalid image code";

// Number of entries of the curve mode's square-law table.
inline constexpr u32 kSquareLawEntries = 256;

// The curve mode's square-law table (256 entries), built once per process on
// first use; safe to call from several threads at once.
const u16* SquareLawTable();

class cSimpleCompress {
 public:
  cSimpleCompress() = default;
  ~cSimpleCompress() = default;

  // reserved is kept for the frame layout and is 0; the decoders use width.
  void SetDimensions(u64 reserved, u32 width, u32 height);
  u64 GetReserved() const { return reserved_; }
  u32 GetWidth() const { return width_; }
  u32 GetHeight() const { return height_; }

  // Decodes one line of width samples into out, in the given line-encoding
  // mode. line runs from the line's first byte to the end of the compressed
  // data: the reader never looks past it and sees zero bits there. Returns
  // false when the line needed bits beyond the end of the data (a truncated
  // or corrupt line; the missing bits decoded as zeros). A corrupt line gives
  // wrong samples but writes only out[0, width).
  bool DecodeLine(std::span<const u8> line, u16* out, u32 mode);

  // Whether the print-once notices have been printed by this process.
  static bool UnknownModeNoticePrinted();
  static bool InvalidImageCodeNoticePrinted();

 private:
  u32 width_ = 0;
  u32 height_ = 0;  // stored for the frame's sake; no decoder reads it
  u64 reserved_ = 0;
  const u16* curve_ = nullptr;
};

}  // namespace Vm::IC
