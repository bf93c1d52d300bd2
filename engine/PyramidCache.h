#pragma once
// Image pyramids kept between conversions for clarity and local tone
// mapping: per image three Grey8 levels of log-coded luminance, each half
// the size of the one before, and a small Rgb16 image at the size of the
// last level, built from a reduced render and carved from the engine's
// pyramid range. Not thread-safe: used on the converting thread only.
#include <map>
#include <memory>

#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC {

class PyramidItem {
 public:
  static constexpr const char* kNoMemoryText = "Not enough memory for pyramid item";
  static constexpr const char* kNoTempMemoryText = "Not enough memory for pyramid item tmp buffers";
  static constexpr const char* kNoHalfImageMemoryText = "Not enough memory for pyramid item tmp buffer";
  static constexpr u32 kLevelCount = 3;
  static constexpr u32 kRowAlignment = 32;
  // Ordered dither added to the 16-bit log codes before they are cut to 8 bits.
  static const u16 kDither[8][8];

  PyramidItem(u8* memory, u64 capacity) : memory_(memory), capacity_(capacity) {}
  PyramidItem(const PyramidItem&) = delete;
  PyramidItem& operator=(const PyramidItem&) = delete;

  // Builds the levels and the top image from the region of an Rgb16 render;
  // below full scale the render is halved first. temp is scratch memory of
  // tempSize bytes. When the images do not fit in the item's memory or the
  // scratch, the message is printed and the item is left without images
  // (so its size check fails rather than reading unwritten memory); false.
  static bool Build(PyramidItem& item, const CImageBuffer& src, bool fullScale, u8* temp, u64 tempSize);

  // Grey16 -> Grey8: (min(LogCode16(v) + dither, 65535)) / 256 per pixel, a
  // sample of 0 taken as 1; over the rows and columns both regions have.
  static void QuantizeLevel(const CImageBuffer& src, CImageBuffer& dst);

  // Null until a build succeeds.
  CImageBuffer* GetTopImage() const { return topImage_.get(); }
  CImageBuffer* GetLevel(u32 i) const { return i < kLevelCount ? levels_[i].get() : nullptr; }
  u8* GetMemory() const { return memory_; }
  u64 GetCapacity() const { return capacity_; }
  u64 GetUsed() const { return used_; }

 private:
  void Clear();

  std::unique_ptr<CImageBuffer> topImage_;
  std::unique_ptr<CImageBuffer> levels_[kLevelCount];
  u8* memory_;
  u64 capacity_;
  u64 used_ = 0;
};

class CPyramidCache {
 public:
  CPyramidCache() = default;
  CPyramidCache(const CPyramidCache&) = delete;
  CPyramidCache& operator=(const CPyramidCache&) = delete;

  // The range items are carved from; existing items are dropped.
  void SetMemory(u8* base, u64 capacity);
  // Ensures that the image has an item; a new image beyond the item limit
  // drops every other item first.
  void Add(u32 imageId);
  PyramidItem* Lookup(u32 imageId) const;
  u64 GetUsedBytes() const;

  u8* GetBase() const { return base_; }
  u64 GetCapacity() const { return capacity_; }
  u64 GetItemCount() const { return items_.size(); }

 private:
  std::map<u32, std::unique_ptr<PyramidItem>> items_;
  u8* base_ = nullptr;
  u64 capacity_ = 0;
  u32 maxItems_ = 1;
};

}  // namespace Vm::IC
