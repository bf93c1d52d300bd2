/*
 * Builds and keeps image pyramids by image id inside one block of memory. An item receives all the
 * space left when it is added and claims its share only when built, so each item must be built
 * before the next is added. Building computes the levels in 16 bits in scratch memory and stores
 * them as dithered 8-bit log codes, beside a small RGB image. Space comes back only when all items
 * are dropped together.
 */
#include "engine/PyramidCache.h"

#include <algorithm>
#include <cstdio>

#include "foundation/PixelCodes.h"
#include "foundation/Resize.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {
namespace {

// Half of n rounded up, so 5 gives 3 and 1 stays 1; a non-zero size never shrinks to nothing. The
// sum is taken in 64 bits because the largest u32 would wrap to 0.
u32 HalfUp(u32 n) { return static_cast<u32>((u64{n} + 1) / 2); }

// The next view of a range; null when the range does not hold it.
std::unique_ptr<CImageBuffer> Carve(ViewCarver& carver, u32 w, u32 h, u32 format) {
  auto view = std::make_unique<CImageBuffer>();
  if (!carver.Carve(*view, w, h, 0, format, PyramidItem::kRowAlignment)) return nullptr;
  return view;
}

}  // namespace

// Offsets below 256, so dithering raises the stored high byte by one step at most.
const u16 PyramidItem::kDither[8][8] = {
    {2, 194, 50, 242, 14, 206, 62, 254},  {130, 66, 178, 114, 142, 78, 190, 126},
    {34, 226, 18, 210, 46, 238, 30, 222}, {162, 98, 146, 82, 174, 110, 158, 94},
    {10, 202, 58, 250, 6, 198, 54, 246},  {138, 74, 186, 122, 134, 70, 182, 118},
    {42, 234, 26, 218, 38, 230, 22, 214}, {170, 106, 154, 90, 166, 102, 150, 86},
};

void PyramidItem::Clear() {
  topImage_.reset();
  for (auto& level : levels_) level.reset();
  used_ = 0;
}

void PyramidItem::QuantizeLevel(const CImageBuffer& src, CImageBuffer& dst) {
  const u32 w = std::min(src.GetRoiWidth(), dst.GetRoiWidth());
  const u32 h = std::min(src.GetRoiHeight(), dst.GetRoiHeight());
  for (u32 y = 0; y < h; ++y) {
    const u16* in = src.GetRoiRow<const u16>(y);
    u8* out = dst.GetRoiRow<u8>(y);
    const u16* dither = kDither[y & 7];
    for (u32 x = 0; x < w; ++x) {
      // Zero has no logarithm, so it is coded as 1.
      const u16 v = in[x] ? in[x] : 1;
      // A code of 4800 is 18.75 steps of 256: an offset of 50 stores 18 and one of 194 stores 19,
      // and 48 of the 64 offsets give 19. Without the limit, a code near 65535 would pass 16 bits
      // and its high byte would wrap to 0.
      const u32 code = std::min<u32>(u32{LogCode16(v)} + dither[x & 7], 65535u);
      out[x] = static_cast<u8>(code >> 8);
    }
  }
}

bool PyramidItem::Build(PyramidItem& item, const CImageBuffer& src, bool fullScale, u8* temp, u64 tempSize) {
  // Old views go first: whatever happens below, none of them outlives the build.
  item.Clear();
  if (src.GetFormat() != Rgb16 || src.GetRoiWidth() == 0 || src.GetRoiHeight() == 0) return false;

  // A source 1001 wide that is not at full scale gives widths 501, 251 and 126 for the first three
  // levels; the top image shares the size of level 2.
  u32 w[kLevelCount], h[kLevelCount];
  w[0] = fullScale ? src.GetRoiWidth() : HalfUp(src.GetRoiWidth());
  h[0] = fullScale ? src.GetRoiHeight() : HalfUp(src.GetRoiHeight());
  for (u32 i = 1; i < kLevelCount; ++i) {
    w[i] = HalfUp(w[i - 1]);
    h[i] = HalfUp(h[i - 1]);
  }
  // The item's images, then the scratch. A view that does not fit is
  // reported and leaves the item without images, never with a view over
  // memory it does not own or did not write.
  const auto refuse = [&item](const char* text) {
    item.Clear();
    std::printf("%s", text);
    return false;
  };
  ViewCarver memory(item.memory_, item.capacity_);
  for (u32 i = 0; i < kLevelCount; ++i) item.levels_[i] = Carve(memory, w[i], h[i], Grey8);
  item.topImage_ = Carve(memory, w[2], h[2], Rgb16);
  // Single views are not tested for null; this check covers the whole group before any of them is
  // used.
  if (!memory.Fits()) return refuse(kNoMemoryText);
  ViewCarver scratch(temp, tempSize);
  std::unique_ptr<CImageBuffer> work[kLevelCount];
  for (u32 i = 0; i < kLevelCount; ++i) work[i] = Carve(scratch, w[i], h[i], Grey16);
  if (!scratch.Fits()) return refuse(kNoTempMemoryText);
  const std::unique_ptr<CImageBuffer> half = fullScale ? nullptr : Carve(scratch, w[0], h[0], Rgb16);
  if (!scratch.Fits()) return refuse(kNoHalfImageMemoryText);
  item.used_ = memory.Used();

  if (fullScale) {
    RgbToGrey16(src, *work[0]);
    ResizeBilinear_U16x3(src, *item.topImage_);
  } else {
    Reduce2x_U16x3(src, *half);
    RgbToGrey16(*half, *work[0]);
    ResizeBilinear_U16x3(*half, *item.topImage_);
  }
  QuantizeLevel(*work[0], *item.levels_[0]);
  for (u32 i = 1; i < kLevelCount; ++i) {
    // Each level is reduced from the 16-bit work image, not from the stored bytes, so dither and
    // rounding do not build up.
    Reduce2x_U16(*work[i - 1], *work[i]);
    QuantizeLevel(*work[i], *item.levels_[i]);
  }
  return true;
}

void CPyramidCache::SetMemory(u8* base, u64 capacity) {
  // The items' views point into the old block, so they go before it is replaced.
  items_.clear();
  base_ = base;
  capacity_ = base ? capacity : 0;
}

void CPyramidCache::Add(u32 imageId) {
  if (items_.count(imageId)) return;
  // Items lie one behind the other and are not freed singly, so a full cache starts again from
  // empty. Pointers from Lookup are dead after this.
  if (items_.size() >= maxItems_) items_.clear();
  // The limit keeps the remaining capacity below from wrapping.
  const u64 used = std::min(GetUsedBytes(), capacity_);
  items_[imageId] = std::make_unique<PyramidItem>(base_ ? base_ + used : nullptr, capacity_ - used);
}

// The cache keeps ownership. An item that is found may still hold no images, when its build was
// refused or has not run.
PyramidItem* CPyramidCache::Lookup(u32 imageId) const {
  const auto it = items_.find(imageId);
  return it == items_.end() ? nullptr : it->second.get();
}

u64 CPyramidCache::GetUsedBytes() const {
  u64 used = 0;
  for (const auto& entry : items_) used += entry.second->GetUsed();
  return used;
}

}  // namespace Vm::IC
