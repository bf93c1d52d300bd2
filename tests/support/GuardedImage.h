#pragma once
// An image view over test memory in which every byte starts as a canary:
// guard bytes before and after the attached memory, the border around the
// region and the row padding. Tests write the pixels they need and then ask
// whether anything outside a rectangle was touched.
#include <random>
#include <vector>

#include "foundation/ImageBuffer.h"

namespace lumetra::test {

class GuardedImage {
 public:
  static constexpr u8 kCanary = 0xA5;
  static constexpr size_t kGuard = 64;

  // (width + 2 border) x (height + 2 border) pixels, region {border, border,
  // width, height}, rows aligned to alignment bytes.
  GuardedImage(u32 width, u32 height, u32 format, u32 border = 0, u32 alignment = 32) {
    Vm::IC::CImageBuffer probe;
    probe.Attach(width, height, border, format, alignment, nullptr);
    memory_.assign(kGuard + probe.GetMemorySize() + kGuard, kCanary);
    view_.Attach(width, height, border, format, alignment, memory_.data() + kGuard);
  }
  GuardedImage(const GuardedImage& other) : memory_(other.memory_), view_(other.view_) {
    Rebase(other);
  }
  GuardedImage& operator=(const GuardedImage& other) {
    memory_ = other.memory_;
    view_ = other.view_;
    Rebase(other);
    return *this;
  }

  Vm::IC::CImageBuffer& view() { return view_; }
  const Vm::IC::CImageBuffer& view() const { return view_; }

  // Sample ch of pixel (x, y) counted from the region's origin; negative
  // coordinates reach into the border.
  template <typename T>
  T& At(int x, int y, int ch = 0) {
    const u32 bpp = view_.GetBytesPerPixel();
    u8* p = view_.GetData() + static_cast<std::ptrdiff_t>(static_cast<i64>(view_.GetRoiY()) + y) *
                                  view_.GetStride() +
            (static_cast<i64>(view_.GetRoiX()) + x) * bpp + ch * sizeof(T);
    return *reinterpret_cast<T*>(p);
  }
  u16& U16(int x, int y, int ch = 0) { return At<u16>(x, y, ch); }
  u8& U8(int x, int y, int ch = 0) { return At<u8>(x, y, ch); }

  // Every pixel byte of the whole extent, border included, from a seeded
  // generator; bright and dark extremes come up often.
  void FillRandom(u32 seed) {
    std::mt19937 gen(seed);
    const u32 rowBytes = view_.GetWidth() * view_.GetBytesPerPixel();
    for (u32 y = 0; y < view_.GetHeight(); ++y) {
      u8* row = view_.GetData() + static_cast<std::ptrdiff_t>(y) * view_.GetStride();
      for (u32 i = 0; i < rowBytes; ++i) {
        const u32 r = gen();
        row[i] = (r & 0xF00) == 0 ? 0xFF : (r & 0xF00) == 0x100 ? 0x00 : static_cast<u8>(r);
      }
    }
  }

  // The same 16-bit value in every sample of the whole extent.
  void FillU16(u16 value) {
    const u32 samples = view_.GetWidth() * view_.GetBytesPerPixel() / 2;
    for (u32 y = 0; y < view_.GetHeight(); ++y) {
      u16* row = reinterpret_cast<u16*>(view_.GetData() + static_cast<std::ptrdiff_t>(y) * view_.GetStride());
      for (u32 i = 0; i < samples; ++i) row[i] = value;
    }
  }

  // True when every byte outside the pixels [x, x + w) x [y, y + h) of the
  // region (guards, border, padding and the rest of the region) still holds
  // the canary.
  bool UntouchedOutside(int x, int y, u32 w, u32 h) const {
    const u32 bpp = view_.GetBytesPerPixel();
    const i64 x0 = static_cast<i64>(view_.GetRoiX()) + x, y0 = static_cast<i64>(view_.GetRoiY()) + y;
    for (size_t i = 0; i < memory_.size(); ++i) {
      if (memory_[i] == kCanary) continue;
      if (i < kGuard || i >= kGuard + view_.GetMemorySize()) return false;
      const i64 offset = static_cast<i64>(i - kGuard);
      const i64 row = offset / view_.GetStride();
      const i64 byte = offset % view_.GetStride();
      const i64 col = byte / bpp;
      const bool inside = byte < i64{view_.GetWidth()} * bpp && row >= y0 && row < y0 + h && col >= x0 &&
                          col < x0 + w;
      if (!inside) return false;
    }
    return true;
  }
  bool Untouched() const { return UntouchedOutside(0, 0, 0, 0); }

  // The bytes of the region, row after row.
  std::vector<u8> RegionBytes() const {
    std::vector<u8> out;
    const u32 rowBytes = view_.GetRoiWidth() * view_.GetBytesPerPixel();
    for (u32 y = 0; y < view_.GetRoiHeight(); ++y) {
      const u8* row = view_.GetRoiData() + static_cast<std::ptrdiff_t>(y) * view_.GetStride();
      out.insert(out.end(), row, row + rowBytes);
    }
    return out;
  }
  const std::vector<u8>& Memory() const { return memory_; }

 private:
  void Rebase(const GuardedImage& other) {
    view_.SetReference(other.view_.GetWidth(), other.view_.GetHeight(), other.view_.GetFormat(),
                       other.view_.GetStride(), memory_.data() + kGuard, true);
  }

  std::vector<u8> memory_;
  Vm::IC::CImageBuffer view_;
};

}  // namespace lumetra::test
