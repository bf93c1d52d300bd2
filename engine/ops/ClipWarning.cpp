#include "engine/ops/ClipWarning.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Vm::IC {

namespace {

bool IsAllZero(const u8* bytes, u32 count) {
  u64 any = 0;
  u32 i = 0;
  for (; i + 8 <= count; i += 8) {
    u64 word;
    std::memcpy(&word, bytes + i, 8);
    any |= word;
  }
  for (; i < count; ++i) any |= bytes[i];
  return any == 0;
}

}  // namespace

CImgOpClipWarning::~CImgOpClipWarning() = default;

void CImgOpClipWarning::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  // The mask has the geometry of the intermediate buffers: the tile's bytes
  // sit at dst's region.
  CImageBuffer mask = ctx.mask;
  mask.SetRoi(dst.GetRoi());
  if (mask.GetData() == nullptr) return;
  const u32 width = dst.GetRoiWidth();
  const u32 height = dst.GetRoiHeight();
  const i32 limit = ctx.settings->clipWarningLimit;

  const auto maskRow = [&mask](u32 y) { return mask.GetRoiRow<u8>(y); };
  if (limit < 0 || src.GetData() == nullptr) {
    // Rows that already read as zero are not written: the pages of memory
    // that was never written read as zero without being committed, so a run
    // that marks nothing leaves a fresh mask's memory untouched.
    for (u32 y = 0; y < height; ++y) {
      u8* row = maskRow(y);
      if (!IsAllZero(row, width)) std::memset(row, 0, width);
    }
    return;
  }

  // Counting happens in source-buffer coordinates: each pixel counts the
  // samples of its 3 x 3 neighbourhood that lie inside the buffer, so a pixel
  // at the buffer's edge is decided like any other and nothing outside the
  // buffer is read.
  const i64 top = static_cast<i32>(src.GetRoi().top);
  const i64 left = static_cast<i32>(src.GetRoi().left);
  const i64 rows = src.GetHeight();
  const i64 columns = src.GetWidth();
  const std::ptrdiff_t stride = src.GetStride();
  const auto rowAt = [&](i64 r) { return reinterpret_cast<const u16*>(src.GetData() + r * stride); };
  // Samples at or above the threshold count; in 64 bits, as the level is a
  // signed 32-bit value. 65536 counts nothing, 0 everything.
  const u32 threshold = static_cast<u32>(std::clamp<i64>(65535 - i64{ctx.settings->blackLevel}, 0, 65536));
  const auto countAt = [&](i64 row, i64 col) {
    i32 count = 0;
    for (i64 r = std::max<i64>(row - 1, 0); r <= std::min(row + 1, rows - 1); ++r) {
      const u16* s = rowAt(r);
      for (i64 c = std::max<i64>(col - 1, 0); c <= std::min(col + 1, columns - 1); ++c) count += s[c] >= threshold;
    }
    return count;
  };
  // Tile columns whose neighbours all lie inside the buffer's columns.
  const i64 xBegin = std::clamp<i64>(1 - left, 0, width);
  const i64 xEnd = std::clamp<i64>(columns - 1 - left, xBegin, width);
  for (u32 y = 0; y < height; ++y) {
    u8* m = maskRow(y);
    const i64 row = top + y;
    if (row < 1 || row + 1 >= rows) {
      for (i64 x = 0; x < width; ++x) m[x] = countAt(row, left + x) > limit ? kClipped : 0;
      continue;
    }
    const u16* up = rowAt(row - 1) + left;
    const u16* mid = rowAt(row) + left;
    const u16* down = rowAt(row + 1) + left;
    for (i64 x = 0; x < xBegin; ++x) m[x] = countAt(row, left + x) > limit ? kClipped : 0;
    for (i64 x = xBegin; x < xEnd; ++x) {
      i32 count = 0;
      for (i64 dx = -1; dx <= 1; ++dx) {
        count += (up[x + dx] >= threshold) + (mid[x + dx] >= threshold) + (down[x + dx] >= threshold);
      }
      m[x] = count > limit ? kClipped : 0;
    }
    for (i64 x = xEnd; x < width; ++x) m[x] = countAt(row, left + x) > limit ? kClipped : 0;
  }
}

}  // namespace Vm::IC
