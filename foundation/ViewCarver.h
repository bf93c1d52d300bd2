#pragma once
// Lays image views one after another into a range of memory that its caller
// owns (an engine block, a pyramid item, a band's scratch). Every view starts
// a multiple of kStartAlignment bytes from the range's start, and a view is
// attached only when all of its memory lies inside the range.
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

class ViewCarver {
 public:
  static constexpr u64 kStartAlignment = 32;

  // A null base is a range that holds nothing.
  ViewCarver(u8* base, u64 size) : base_(base), size_(base != nullptr ? size : 0) {}

  // Attaches view with CImageBuffer::Attach's geometry at the next free
  // place when the range still holds all of its memory up to the next
  // aligned start. Otherwise the view is left as it was, the result is false,
  // and every later Carve fails too (Fits() is false). The view's bytes count
  // in Wanted() either way, unless no view can take its geometry.
  bool Carve(CImageBuffer& view, u32 width, u32 height, u32 border, u32 format, u32 rowAlignment);
  // Lets the next view start behind view, whose memory lies in this range
  // (carved earlier, by this carver or another one).
  void After(const CImageBuffer& view);

  // Where the next view starts and how much of the range is left from there.
  u8* Next() const { return base_ + used_; }
  u64 Used() const { return used_; }
  u64 Left() const { return size_ - used_; }
  // The end of the last view asked for, had every view been carved: what a
  // range would need to hold them all.
  u64 Wanted() const { return wanted_; }
  bool Fits() const { return fits_; }

 private:
  u8* base_;
  u64 size_;
  u64 used_ = 0;
  u64 wanted_ = 0;
  bool fits_ = true;
};

}  // namespace Vm::IC
