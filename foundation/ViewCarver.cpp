#include "foundation/ViewCarver.h"

#include <algorithm>

namespace Vm::IC {
namespace {

constexpr u64 kAlign = ViewCarver::kStartAlignment;

u64 AlignUp(u64 v) { return (v + kAlign - 1) / kAlign * kAlign; }

}  // namespace

bool ViewCarver::Carve(CImageBuffer& view, u32 width, u32 height, u32 border, u32 format, u32 rowAlignment) {
  const u64 bytes = CImageBuffer::RequiredBytes(u64{width} + 2 * u64{border}, u64{height} + 2 * u64{border}, format,
                                                rowAlignment);
  if (bytes == CImageBuffer::kUnrepresentable) return fits_ = false;
  // Offsets stay below the range size plus 2^48 per view: no sum wraps.
  wanted_ = AlignUp(wanted_ + bytes);
  // The next start must lie inside the range too; a view after one that
  // did not fit would not be where its caller expects it.
  const u64 end = AlignUp(used_ + bytes);
  if (!fits_ || end > size_) return fits_ = false;
  view.Attach(width, height, border, format, rowAlignment, Next());
  used_ = end;
  return true;
}

void ViewCarver::After(const CImageBuffer& view) {
  const u8* data = view.GetData();
  if (data == nullptr || data < base_ || data > base_ + size_) return;
  const u64 end = AlignUp(static_cast<u64>(data - base_) + view.GetMemorySize());
  used_ = std::max(used_, std::min(end, size_));
  wanted_ = std::max(wanted_, end);
}

}  // namespace Vm::IC
