#pragma once
// A filter test image: a view of width x height pixels with a margin on every
// side and padded rows, over heap memory with guard samples before and after
// it. Tests fill the memory, take a snapshot and afterwards ask whether
// anything outside a rectangle changed.
#include <cstddef>
#include <cstring>
#include <vector>

#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace lumetra::test {

template <typename T>
constexpr u32 FilterTestFormat(u32 channels) {
  if constexpr (sizeof(T) == 4) {
    return Vm::IC::GreyFloat;
  } else {
    return channels == 3 ? Vm::IC::Rgb16 : Vm::IC::Grey16;
  }
}

template <typename T>
class FilterTestImage {
 public:
  static constexpr std::ptrdiff_t kGuard = 64;  // samples before and after the view

  FilterTestImage(u32 width, u32 height, u32 margin, u32 channels = 1, T fill = T{})
      : FilterTestImage(width, height, margin, margin, channels, fill) {}
  // Separate margins for the columns (left and right) and the rows (above
  // and below).
  FilterTestImage(u32 width, u32 height, u32 marginX, u32 marginY, u32 channels, T fill)
      : width_(width), height_(height), marginX_(marginX), marginY_(marginY), channels_(channels) {
    const u32 format = FilterTestFormat<T>(channels);
    Vm::IC::CImageBuffer probe;
    probe.Attach(width + 2 * marginX, height + 2 * marginY, 0, format, 32, nullptr);
    mem_.assign(probe.GetMemorySize() / sizeof(T) + 2 * kGuard, fill);
    view_.Attach(width + 2 * marginX, height + 2 * marginY, 0, format, 32,
                 reinterpret_cast<u8*>(mem_.data() + kGuard));
    view_.SetRoi(marginX, marginY, width, height);
  }

  // A copy has its own memory, with the same content, region and layout.
  FilterTestImage(const FilterTestImage& other)
      : width_(other.width_), height_(other.height_), marginX_(other.marginX_), marginY_(other.marginY_),
        channels_(other.channels_),
        mem_(other.mem_), saved_(other.saved_), view_(other.view_) {
    view_.SetReference(view_.GetWidth(), view_.GetHeight(), view_.GetFormat(), view_.GetStride(),
                       reinterpret_cast<u8*>(mem_.data() + kGuard), true);
  }
  FilterTestImage& operator=(const FilterTestImage&) = delete;

  Vm::IC::CImageBuffer& view() { return view_; }
  const Vm::IC::CImageBuffer& view() const { return view_; }
  u32 width() const { return width_; }
  u32 height() const { return height_; }
  u32 channels() const { return channels_; }
  std::ptrdiff_t pitch() const { return view_.GetStride() / sizeof(T); }

  // Sample c of pixel (y, x) counted from the region origin; negative or
  // past-the-end indices reach into the margin.
  T& at(std::ptrdiff_t y, std::ptrdiff_t x, std::ptrdiff_t c = 0) {
    return mem_[static_cast<std::size_t>(Index(y, x, c))];
  }
  T at(std::ptrdiff_t y, std::ptrdiff_t x, std::ptrdiff_t c = 0) const {
    return mem_[static_cast<std::size_t>(Index(y, x, c))];
  }

  // Every sample of the memory, guards and padding included.
  template <class Gen>
  void fillAll(Gen&& gen) {
    for (T& v : mem_) v = gen();
  }
  // The samples of a rectangle in region coordinates.
  template <class Fn>
  void fillRect(std::ptrdiff_t top, std::ptrdiff_t left, std::ptrdiff_t h, std::ptrdiff_t w, Fn&& fn) {
    for (std::ptrdiff_t y = top; y < top + h; ++y)
      for (std::ptrdiff_t x = left; x < left + w; ++x)
        for (std::ptrdiff_t c = 0; c < channels_; ++c) at(y, x, c) = fn(y, x, c);
  }
  template <class Fn>
  void fillRegion(Fn&& fn) {
    fillRect(0, 0, height_, width_, fn);
  }

  std::vector<T> region() const {
    std::vector<T> out;
    for (std::ptrdiff_t y = 0; y < height_; ++y)
      for (std::ptrdiff_t x = 0; x < width_; ++x)
        for (std::ptrdiff_t c = 0; c < channels_; ++c) out.push_back(at(y, x, c));
    return out;
  }

  void snapshot() { saved_ = mem_; }

  // True when no sample outside the rectangle (region coordinates) changed
  // since the snapshot: margins, row padding and guards all count.
  bool unchangedOutside(std::ptrdiff_t top, std::ptrdiff_t left, std::ptrdiff_t h, std::ptrdiff_t w) const {
    const std::ptrdiff_t bpp = static_cast<std::ptrdiff_t>(channels_ * sizeof(T));
    const std::ptrdiff_t rowSamples = (width_ + 2 * marginX_) * channels_;
    for (std::size_t i = 0; i < mem_.size(); ++i) {
      if (std::memcmp(&mem_[i], &saved_[i], sizeof(T)) == 0) continue;
      const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) - kGuard;
      if (k < 0 || k >= static_cast<std::ptrdiff_t>(view_.GetMemorySize() / sizeof(T))) return false;
      const std::ptrdiff_t row = k / pitch();
      const std::ptrdiff_t col = k % pitch();
      if (col >= rowSamples) return false;  // padding
      const std::ptrdiff_t y = row - marginY_;
      const std::ptrdiff_t x = col * static_cast<std::ptrdiff_t>(sizeof(T)) / bpp - marginX_;
      if (y < top || y >= top + h || x < left || x >= left + w) return false;
    }
    return true;
  }
  bool unchangedOutsideRegion() const { return unchangedOutside(0, 0, height_, width_); }

  // Same bytes everywhere, guards included.
  bool sameMemory(const FilterTestImage& other) const {
    return mem_.size() == other.mem_.size() && std::memcmp(mem_.data(), other.mem_.data(), mem_.size() * sizeof(T)) == 0;
  }

 private:
  std::ptrdiff_t Index(std::ptrdiff_t y, std::ptrdiff_t x, std::ptrdiff_t c) const {
    return kGuard + (y + marginY_) * pitch() + (x + marginX_) * channels_ + c;
  }

  std::ptrdiff_t width_, height_, marginX_, marginY_, channels_;
  std::vector<T> mem_;
  std::vector<T> saved_;
  Vm::IC::CImageBuffer view_;
};

}  // namespace lumetra::test
