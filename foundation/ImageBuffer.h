#pragma once
// Two-dimensional pixel view: size, pixel format, row stride and region of
// interest over memory that its creator carved and keeps owning. Assignment
// copies the view, so both buffers then see the same pixels.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "foundation/Types.h"

namespace Vm::IC {

// Row first: {top, left, width, height}.
struct ImageRect {
  u32 top = 0;
  u32 left = 0;
  u32 width = 0;
  u32 height = 0;

  friend bool operator==(const ImageRect&, const ImageRect&) = default;
};

// r grown by horizontal columns left and right and vertical rows above and
// below (negative amounts shrink it). The arithmetic wraps modulo 2^32, so a
// rectangle grown past 0 starts at a position that reads as negative when
// taken as signed 32-bit, as views and the operation chain take it.
inline ImageRect GrownRect(const ImageRect& r, i32 horizontal, i32 vertical) {
  const u32 h = static_cast<u32>(horizontal), v = static_cast<u32>(vertical);
  return ImageRect{r.top - v, r.left - h, r.width + 2 * h, r.height + 2 * v};
}

// Pixel layouts; values outside this list have no size and no channels.
enum PixelFormat : u32 {
  Bayer16 = 1,    // one u16 mosaic sample; the four mosaic colours count as channels
  Rgb8 = 2,       // three u8; the producer decides between RGB and BGR order
  Rgb16 = 3,      // three u16 R, G, B
  RgbFloat = 4,   // three f32
  Argb8 = 5,      // four u8 in memory order 0xFF, R, G, B
  Grey8 = 12,
  Grey16 = 13,
  GreyFloat = 14,
  Quad8 = 19,     // four u8
};

class CImageBuffer {
 public:
  // Thrown (as a plain text) when a view that owns memory is asked to view other memory.
  static constexpr const char* kSetReference2Owned =
      "CImageBuffer::SetReference2: This instance already has an allocated buffer";
  // Thrown by Attach when the stride or the memory size of the view does not
  // fit the 32-bit fields (a view spans less than 2 GiB).
  static constexpr const char* kAttachTooLarge = "CImageBuffer::Attach: Image geometry too large";
  // RequiredBytes of a geometry no view can take: more than any memory, and
  // small enough that sums of many such sizes do not wrap.
  static constexpr u64 kUnrepresentable = u64{1} << 48;

  // The memory a view of width x height pixels of format takes with its rows
  // padded to a multiple of rowAlignment bytes (0: no padding): what Attach
  // gives as GetMemorySize() for these sizes with the border counted in.
  // kUnrepresentable when Attach would refuse the geometry.
  static u64 RequiredBytes(u64 width, u64 height, u32 format, u32 rowAlignment);

  CImageBuffer() = default;
  // The view never allocates pixel memory, so copying and destroying it
  // never frees any: copies are views of the same memory.
  CImageBuffer(const CImageBuffer&) = default;
  CImageBuffer& operator=(const CImageBuffer&) = default;
  ~CImageBuffer() = default;

  // Views (width + 2 border) x (height + 2 border) pixels at memory; rows are
  // padded to a multiple of rowAlignment bytes (0: no padding). The caller
  // provides at least GetMemorySize() bytes. Throws kAttachTooLarge, leaving
  // the view as it was, when the geometry cannot be represented.
  void Attach(u32 width, u32 height, u32 border, u32 format, u32 rowAlignment, u8* memory);
  // Views external memory; the region becomes the whole extent unless keepRoi.
  // The memory size becomes height x stride (at most 2^32 - 1) and the row
  // alignment 0: the view holds what it views, with the stride as given.
  void SetReference(u32 width, u32 height, u32 format, u32 stride, u8* data, bool keepRoi);
  // Views the memory of other, with its memory size and row alignment; the
  // region is other's when takeRoi, else the whole extent.
  void SetReference2(const CImageBuffer& other, bool takeRoi);
  // Sizes greater than 0 replace the stored ones and the format changes, but
  // only when rows of the new format, at the new width and height, fit in
  // the view's memory; otherwise nothing changes. Returns whether it did.
  bool ChangeFormat(u32 format, i32 width, i32 height, i32 stride);

  void ResetRoi() { roi_ = ImageRect{0, 0, width_, height_}; }
  void SetRoiSize(u32 width, u32 height) {
    roi_.width = width;
    roi_.height = height;
  }
  // Column first in the arguments.
  void SetRoi(u32 x, u32 y, u32 width, u32 height) { roi_ = ImageRect{y, x, width, height}; }
  void SetRoi(const ImageRect& rect) { roi_ = rect; }
  // Region arithmetic wraps modulo 2^32, so negative amounts grow the region
  // and a later call with the opposite amount restores it exactly.
  void OffsetRoi(i32 dx, i32 dy) {
    roi_.left += static_cast<u32>(dx);
    roi_.top += static_cast<u32>(dy);
  }
  void ShrinkRoi(i32 b) { ShrinkRoi(b, b); }
  void ShrinkRoi(i32 bx, i32 by) {
    roi_.left += static_cast<u32>(bx);
    roi_.top += static_cast<u32>(by);
    roi_.width -= 2 * static_cast<u32>(bx);
    roi_.height -= 2 * static_cast<u32>(by);
  }
  ImageRect& GetRoi() { return roi_; }
  const ImageRect& GetRoi() const { return roi_; }
  // A copy of this view whose region is grown as GrownRect grows it; the
  // view itself keeps its region.
  CImageBuffer Grown(i32 horizontal, i32 vertical) const {
    CImageBuffer copy = *this;
    copy.roi_ = GrownRect(roi_, horizontal, vertical);
    return copy;
  }
  CImageBuffer Grown(i32 border) const { return Grown(border, border); }

  // Pixels are not part of the view's state: a const view still hands out
  // writable pointers, like a const pointer to non-const data.
  u8* GetData() const { return data_; }
  // First pixel of the region. Region coordinates are read as signed 32-bit
  // numbers, so a region widened past the extent's origin points before data.
  u8* GetRoiData() const {
    if (data_ == nullptr) return nullptr;
    const i64 offset = i64{static_cast<i32>(roi_.top)} * stride_ + i64{static_cast<i32>(roi_.left)} * GetBytesPerPixel();
    return data_ + static_cast<std::ptrdiff_t>(offset);
  }
  // Row y of the region, counted from its first row (negative rows lie above
  // it), at the region's first column; null for a view without memory.
  template <typename T>
  T* GetRoiRow(i64 y) const {
    u8* origin = GetRoiData();
    if (origin == nullptr) return nullptr;
    return reinterpret_cast<T*>(origin + static_cast<std::ptrdiff_t>(y * i64{stride_}));
  }

  u32 GetWidth() const { return width_; }
  u32 GetHeight() const { return height_; }
  u32 GetFormat() const { return format_; }
  u32 GetStride() const { return stride_; }
  u32 GetMemorySize() const { return memorySize_; }
  u32 GetRowAlignment() const { return rowAlignment_; }
  bool IsReference() const { return isReference_; }
  u32 GetRoiX() const { return roi_.left; }
  u32 GetRoiY() const { return roi_.top; }
  u32 GetRoiWidth() const { return roi_.width; }
  u32 GetRoiHeight() const { return roi_.height; }
  // The region's width and height as counts of pixels to work on: read as
  // signed 32-bit numbers, a negative size counts as 0.
  i64 GetRoiColumnCount() const { return std::max<i64>(static_cast<i32>(roi_.width), 0); }
  i64 GetRoiRowCount() const { return std::max<i64>(static_cast<i32>(roi_.height), 0); }
  // True when the view has memory in format and a region of at least one
  // pixel that lies inside its extent (the region's fields read as unsigned),
  // with rows of the extent's width inside the stride: every pixel of the
  // region can be read.
  bool HasReadableRegion(u32 format) const;
  u32 GetBytesPerPixel() const { return BytesPerPixel(format_); }

  const std::string& GetName() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // 0 for a value that is not a known format.
  static u32 BytesPerPixel(u32 format) {
    switch (format) {
      case Bayer16: return 2;
      case Rgb8: return 3;
      case Rgb16: return 6;
      case RgbFloat: return 12;
      case Argb8: return 4;
      case Grey8: return 1;
      case Grey16: return 2;
      case GreyFloat: return 4;
      case Quad8: return 4;
      default: return 0;
    }
  }
  static u32 ChannelCount(u32 format);

  // Copies source's region row by row to the start of this region. Only what
  // fits this region is copied: at most its height in rows and its width (in
  // this view's pixels) in bytes a row.
  void CopyFrom(const CImageBuffer& source);
  // Sets every byte of the region to value.
  void FillRoi(u8 value);

 private:
  bool isReference_ = false;
  u32 width_ = 0;
  u32 height_ = 0;
  ImageRect roi_{};
  u32 format_ = 0;
  u32 rowAlignment_ = 0;
  u32 stride_ = 0;
  u8* data_ = nullptr;
  u32 memorySize_ = 0;
  std::string name_ = "N/A";
};

}  // namespace Vm::IC
