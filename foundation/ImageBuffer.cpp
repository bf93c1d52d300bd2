#include "foundation/ImageBuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

namespace Vm::IC {
namespace {

// Largest stride or memory size of one view: offsets inside a view are
// signed 32-bit.
constexpr u64 kMaxViewBytes = static_cast<u64>(std::numeric_limits<i32>::max());

// Row bytes rounded up to a multiple of alignment (0: none). For the power of
// two alignments the kit uses this equals adding alignment - 1 and clearing
// the low bits.
u64 AlignedRowBytes(u64 width, u32 format, u32 alignment) {
  const u64 bytes = width * CImageBuffer::BytesPerPixel(format);
  if (alignment == 0) return bytes;
  return (bytes + alignment - 1) / alignment * alignment;
}

// Widths and heights of a view are 32-bit.
constexpr u64 kMaxViewSide = std::numeric_limits<u32>::max();

std::ptrdiff_t RowOffset(u32 row, u32 stride) {
  return static_cast<std::ptrdiff_t>(u64{row} * stride);
}

}  // namespace

u32 CImageBuffer::ChannelCount(u32 format) {
  switch (format) {
    case Bayer16: return 4;
    case Rgb8:
    case Rgb16:
    case RgbFloat: return 3;
    case Argb8: return 4;
    case Grey8:
    case Grey16:
    case GreyFloat: return 1;
    case Quad8: return 4;
    default: return 0;
  }
}

u64 CImageBuffer::RequiredBytes(u64 width, u64 height, u32 format, u32 rowAlignment) {
  if (width > kMaxViewSide || height > kMaxViewSide) return kUnrepresentable;
  const u64 stride = AlignedRowBytes(width, format, rowAlignment);
  // height < 2^32 and the stride is checked first, so the product cannot wrap.
  if (stride > kMaxViewBytes || height * stride > kMaxViewBytes) return kUnrepresentable;
  return height * stride;
}

bool CImageBuffer::HasReadableRegion(u32 format) const {
  if (data_ == nullptr || format_ != format) return false;
  return roi_.width >= 1 && roi_.height >= 1 && u64{roi_.left} + roi_.width <= width_ &&
         u64{roi_.top} + roi_.height <= height_ && stride_ >= u64{width_} * BytesPerPixel(format_);
}

void CImageBuffer::Attach(u32 width, u32 height, u32 border, u32 format, u32 rowAlignment, u8* memory) {
  const u64 fullWidth = u64{width} + 2 * u64{border};
  const u64 fullHeight = u64{height} + 2 * u64{border};
  const u64 bytes = RequiredBytes(fullWidth, fullHeight, format, rowAlignment);
  if (bytes == kUnrepresentable) throw kAttachTooLarge;
  width_ = static_cast<u32>(fullWidth);
  height_ = static_cast<u32>(fullHeight);
  stride_ = static_cast<u32>(AlignedRowBytes(fullWidth, format, rowAlignment));
  memorySize_ = static_cast<u32>(bytes);
  roi_ = ImageRect{border, border, width, height};
  format_ = format;
  rowAlignment_ = rowAlignment;
  data_ = memory;
  isReference_ = true;
}

void CImageBuffer::SetReference(u32 width, u32 height, u32 format, u32 stride, u8* data, bool keepRoi) {
  width_ = width;
  height_ = height;
  format_ = format;
  stride_ = stride;
  data_ = data;
  // A memory size left from earlier memory would let ChangeFormat accept a
  // format that the memory viewed now cannot hold.
  memorySize_ = static_cast<u32>(std::min<u64>(u64{height} * stride, std::numeric_limits<u32>::max()));
  rowAlignment_ = 0;
  isReference_ = true;
  if (!keepRoi) ResetRoi();
}

void CImageBuffer::SetReference2(const CImageBuffer& other, bool takeRoi) {
  if (!isReference_ && data_ != nullptr) throw kSetReference2Owned;
  width_ = other.width_;
  height_ = other.height_;
  format_ = other.format_;
  stride_ = other.stride_;
  data_ = other.data_;
  memorySize_ = other.memorySize_;
  rowAlignment_ = other.rowAlignment_;
  isReference_ = true;
  if (takeRoi) {
    roi_ = other.roi_;
  } else {
    ResetRoi();
  }
}

bool CImageBuffer::ChangeFormat(u32 format, i32 width, i32 height, i32 stride) {
  const u32 newWidth = width > 0 ? static_cast<u32>(width) : width_;
  const u32 newHeight = height > 0 ? static_cast<u32>(height) : height_;
  const u32 newStride = stride > 0 ? static_cast<u32>(stride) : stride_;
  // Computed in 64 bits: a 32-bit product could wrap below memorySize and
  // accept a format whose rows do not fit. A stride wider than the rows must
  // fit too: the last row starts height - 1 strides in.
  const u64 rowBytes = u64{newWidth} * BytesPerPixel(format);
  u64 needed = AlignedRowBytes(newWidth, format, rowAlignment_) * newHeight;
  if (newHeight > 0) needed = std::max(needed, u64{newHeight - 1} * newStride + rowBytes);
  if (needed > memorySize_) return false;
  width_ = newWidth;
  height_ = newHeight;
  stride_ = newStride;
  format_ = format;
  return true;
}

void CImageBuffer::CopyFrom(const CImageBuffer& source) {
  const u64 rowBytes = std::min(u64{source.roi_.width} * source.GetBytesPerPixel(),
                                u64{roi_.width} * GetBytesPerPixel());
  const u32 rows = std::min(source.roi_.height, roi_.height);
  if (rowBytes == 0) return;
  const u8* from = source.GetRoiData();
  u8* to = GetRoiData();
  for (u32 y = 0; y < rows; ++y) {
    // memmove: a filter asked to do nothing may copy a view onto itself.
    std::memmove(to + RowOffset(y, stride_), from + RowOffset(y, source.stride_), rowBytes);
  }
}

void CImageBuffer::FillRoi(u8 value) {
  const u64 rowBytes = u64{roi_.width} * GetBytesPerPixel();
  if (rowBytes == 0) return;
  u8* row = GetRoiData();
  for (u32 y = 0; y < roi_.height; ++y) std::memset(row + RowOffset(y, stride_), value, rowBytes);
}

}  // namespace Vm::IC
