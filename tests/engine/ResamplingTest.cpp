#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "engine/Resampling.h"
#include "foundation/ThreadPool.h"

namespace Vm::IC {
namespace {

constexpr u8 kCanary = 0xA5;

CResampler MakeTransform(u32 width, u32 height, float degrees, double scale) {
  const float params[3] = {static_cast<float>(width), static_cast<float>(height), degrees};
  CResampler r;
  r.Init(params);
  r.SetRectScale(scale);
  r.SetMapScale(scale);
  return r;
}

CProcessingSettings MakeSettings(u32 width, u32 height, float degrees) {
  CProcessingSettings s;
  s.activeWidth = static_cast<float>(width);
  s.activeHeight = static_cast<float>(height);
  s.rotation = degrees;
  return s;
}

ImageRect SignedRect(i32 top, i32 left, u32 width, u32 height) {
  return ImageRect{static_cast<u32>(top), static_cast<u32>(left), width, height};
}

// A view whose region is surrounded by guard pixels, padded rows and guard
// bytes past its memory, all holding kCanary until something overruns.
class GuardedImage {
 public:
  GuardedImage(u32 width, u32 height, u32 format, u32 border = 2, u32 rowAlignment = 16) {
    view.Attach(width, height, border, format, rowAlignment, nullptr);
    memory_.assign(view.GetMemorySize() + 64, kCanary);
    view.Attach(width, height, border, format, rowAlignment, memory_.data());
  }

  u8* Pixel(u32 x, u32 y) const {
    return view.GetRoiData() + static_cast<size_t>(y) * view.GetStride() +
           static_cast<size_t>(x) * view.GetBytesPerPixel();
  }

  // Every byte outside the region's pixels still holds the canary.
  bool GuardsIntact() const {
    const ImageRect& roi = view.GetRoi();
    const size_t bpp = view.GetBytesPerPixel();
    for (size_t k = 0; k < memory_.size(); ++k) {
      const size_t row = k / view.GetStride();
      const size_t col = k % view.GetStride();
      const bool inRegion = k < view.GetMemorySize() && row >= roi.top && row < roi.top + roi.height &&
                            col >= roi.left * bpp && col < (roi.left + roi.width) * bpp;
      if (!inRegion && memory_[k] != kCanary) return false;
    }
    return true;
  }

  // The same memory bytes, guards and padding included.
  bool SameBytes(const GuardedImage& other) const { return memory_ == other.memory_; }

  bool Untouched() const {
    return std::all_of(memory_.begin(), memory_.end(), [](u8 b) { return b == kCanary; });
  }

  CImageBuffer view;

 private:
  std::vector<u8> memory_;
};

// A scaled sensor image as plain bytes: the bytes of pixel (x, y) name the
// pixel (its index's low byte, and its high byte in the odd bytes) and differ
// from channel to channel.
struct Picture {
  u32 width, height, bpp;
  std::vector<u8> bytes;

  Picture(u32 w, u32 h, u32 pixelBytes, u32 salt)
      : width(w), height(h), bpp(pixelBytes), bytes(size_t{w} * h * pixelBytes) {
    for (u32 y = 0; y < h; ++y)
      for (u32 x = 0; x < w; ++x)
        for (u32 k = 0; k < bpp; ++k) {
          const u32 index = y * w + x;
          bytes[(size_t{y} * w + x) * bpp + k] =
              static_cast<u8>((k % 2 == 0 ? index : (index >> 8) * 37) + 61 * k + salt);
        }
  }
  const u8* At(u32 x, u32 y) const { return &bytes[(size_t{y} * width + x) * bpp]; }
};

// Copies the part of picture under rect into a guarded view of rect's size.
void FillFrom(GuardedImage& image, const Picture& picture, const ImageRect& rect) {
  for (u32 y = 0; y < rect.height; ++y)
    for (u32 x = 0; x < rect.width; ++x)
      std::memcpy(image.Pixel(x, y), picture.At(rect.left + x, rect.top + y), picture.bpp);
}

// Source pixel of output pixel (x, y) after turning a w x h image by
// quarter quarter turns (clockwise, as the transform turns by positive angles).
void QuarterTurnSource(int quarter, u32 w, u32 h, u32 x, u32 y, u32& sx, u32& sy) {
  switch (quarter) {
    case 0:
      sx = x;
      sy = y;
      break;
    case 1:
      sx = y;
      sy = h - 1 - x;
      break;
    case 2:
      sx = w - 1 - x;
      sy = h - 1 - y;
      break;
    default:
      sx = w - 1 - y;
      sy = x;
      break;
  }
}

int QuarterOf(float degrees) { return ((static_cast<int>(degrees) / 90) % 4 + 4) % 4; }

// Output rectangles relative to the (unscaled) output frame: left, top and
// the difference of width and height from the frame's.
struct OutputRectCase {
  const char* name;
  i32 left, top, dw, dh;
};

struct Geometry {
  u32 width, height;  // sensor active size
  double scale;
  OutputRectCase rect;
};

const std::vector<Geometry>& Geometries() {
  static const std::vector<Geometry> g = {
      {7, 5, 1.0, {"whole", 0, 0, 0, 0}},
      {7, 5, 1.0, {"crop", 1, 1, -3, -2}},
      // The conversion entry's margin: the output rectangle starts left of and
      // above the frame and ends past it.
      {7, 5, 1.0, {"margin", -3, -2, 5, 4}},
      {14, 10, 0.5, {"whole", 0, 0, 0, 0}},
      {14, 10, 0.5, {"crop", 2, 2, -6, -4}},
      {14, 10, 0.5, {"margin", -3, -2, 5, 4}},
      // Several tiles in each direction, the last ones partial.
      {37, 21, 1.0, {"whole", 0, 0, 0, 0}},
      {37, 21, 1.0, {"margin", -3, -2, 5, 4}},
  };
  return g;
}

class QuarterTurn : public ::testing::TestWithParam<std::tuple<float, u32>> {};

// The driver's path: the processing rectangle from GetSourceRect at scale 1,
// both rectangles scaled, the source region holding the processing
// rectangle's pixels. Every destination pixel (image and mask) must be the
// source pixel that the quarter turn puts there; positions past the image
// take its nearest edge pixel.
TEST_P(QuarterTurn, EveryPixelComesFromItsTurnedSourcePixel) {
  const auto [degrees, format] = GetParam();
  const int quarter = QuarterOf(degrees);
  const u32 bpp = CImageBuffer::BytesPerPixel(format);
  for (const Geometry& g : Geometries()) {
    SCOPED_TRACE(std::to_string(g.width) + "x" + std::to_string(g.height) + " scale " + std::to_string(g.scale) + " " +
                 g.rect.name);
    const bool swap = quarter % 2 == 1;
    const u32 outW = swap ? g.height : g.width;
    const u32 outH = swap ? g.width : g.height;
    const ImageRect outputRect = SignedRect(g.rect.top, g.rect.left, outW + g.rect.dw, outH + g.rect.dh);

    const CProcessingSettings settings = MakeSettings(g.width, g.height, degrees);
    ImageRect processingRect;
    CImgOpResampling(MakeTransform(g.width, g.height, degrees, 1.0), &settings)
        .GetSourceRect(processingRect, outputRect);

    auto scaled = [&](const ImageRect& r) {
      const double s = static_cast<float>(g.scale);
      return SignedRect(static_cast<i32>(std::floor(static_cast<i32>(r.top) * s)),
                        static_cast<i32>(std::floor(static_cast<i32>(r.left) * s)),
                        static_cast<u32>(std::ceil(r.width * s)), static_cast<u32>(std::ceil(r.height * s)));
    };
    const ImageRect sourceRect = scaled(processingRect);
    const ImageRect destRect = scaled(outputRect);

    const u32 sw = static_cast<u32>(g.width * g.scale);
    const u32 sh = static_cast<u32>(g.height * g.scale);
    const Picture picture(sw, sh, bpp, 3);
    const Picture maskPicture(sw, sh, 1, 129);
    ASSERT_LE(sourceRect.left + sourceRect.width, sw);
    ASSERT_LE(sourceRect.top + sourceRect.height, sh);

    GuardedImage source(sourceRect.width, sourceRect.height, format);
    GuardedImage sourceMask(sourceRect.width, sourceRect.height, Grey8, 3, 8);
    FillFrom(source, picture, sourceRect);
    FillFrom(sourceMask, maskPicture, sourceRect);
    GuardedImage dest(destRect.width, destRect.height, format);
    GuardedImage destMask(destRect.width, destRect.height, Grey8, 1, 4);

    CImgOpResampling turn(MakeTransform(g.width, g.height, degrees, g.scale), &settings);
    ASSERT_TRUE(turn.Process(source.view, dest.view, {sourceRect, destRect, &sourceMask.view, &destMask.view}));

    const i32 scaledOutW = static_cast<i32>(swap ? sh : sw);
    const i32 scaledOutH = static_cast<i32>(swap ? sw : sh);
    int wrong = 0;
    for (u32 j = 0; j < destRect.height; ++j) {
      for (u32 i = 0; i < destRect.width; ++i) {
        const u32 ox =
            static_cast<u32>(std::clamp(static_cast<i32>(destRect.left) + static_cast<i32>(i), 0, scaledOutW - 1));
        const u32 oy =
            static_cast<u32>(std::clamp(static_cast<i32>(destRect.top) + static_cast<i32>(j), 0, scaledOutH - 1));
        u32 sx, sy;
        QuarterTurnSource(quarter, sw, sh, ox, oy, sx, sy);
        if (std::memcmp(dest.Pixel(i, j), picture.At(sx, sy), bpp) != 0 ||
            *destMask.Pixel(i, j) != *maskPicture.At(sx, sy)) {
          if (++wrong <= 5) ADD_FAILURE() << "destination pixel (" << i << ", " << j << ")";
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(dest.GuardsIntact());
    EXPECT_TRUE(destMask.GuardsIntact());
    EXPECT_TRUE(source.GuardsIntact());
  }
}

INSTANTIATE_TEST_SUITE_P(Rotations, QuarterTurn,
                         ::testing::Combine(::testing::Values(0.0f, 90.0f, -90.0f, 270.0f, 180.0f),
                                            ::testing::Values(Grey8, Grey16, Rgb8, Argb8, Rgb16)),
                         [](const auto& info) {
                           const float d = std::get<0>(info.param);
                           return std::string(d < 0 ? "minus" : "") + std::to_string(static_cast<int>(std::fabs(d))) +
                                  "_bpp" + std::to_string(CImageBuffer::BytesPerPixel(std::get<1>(info.param)));
                         });

TEST(Resampling, SourceRectOfOutputRectangles) {
  struct Case {
    const char* name;
    float degrees;
    double scale;
    ImageRect output;
    ImageRect expected;
  };
  // Sensor 40 x 30.
  const std::vector<Case> cases = {
      {"whole frame", 0, 1.0, {0, 0, 40, 30}, {0, 0, 40, 30}},
      {"margin above and left", 0, 1.0, SignedRect(-2, -3, 46, 34), {0, 0, 40, 30}},
      // Past the right edge: its mirror image, extended to the edge.
      {"columns W+5 to W+9", 0, 1.0, {0, 45, 5, 30}, {0, 29, 11, 30}},
      {"columns -9 to -5", 0, 1.0, SignedRect(0, -9, 5, 30), {0, 0, 9, 30}},
      {"inner rectangle", 0, 1.0, {4, 6, 10, 8}, {4, 6, 11, 9}},
      {"turned whole frame", 90, 1.0, {0, 0, 30, 40}, {0, 0, 40, 30}},
      // Output columns 2-5, rows 3-7 come from sensor columns 3-8, rows 23-27.
      {"turned inner rectangle", 90, 1.0, {3, 2, 4, 5}, {23, 3, 6, 5}},
      {"turned the other way", -90, 1.0, {3, 2, 4, 5}, {2, 31, 6, 5}},
      {"half turn", 180, 1.0, {3, 2, 4, 5}, {21, 33, 5, 6}},
      {"scaled", 0, 0.5, {0, 0, 40, 30}, {0, 0, 20, 15}},
  };
  for (const Case& c : cases) {
    const CProcessingSettings settings = MakeSettings(40, 30, c.degrees);
    CImgOpResampling op(MakeTransform(40, 30, c.degrees, c.scale), &settings);
    ImageRect got{99, 99, 99, 99};
    op.GetSourceRect(got, c.output);
    EXPECT_EQ(got, c.expected) << c.name << ": got {" << got.top << ", " << got.left << ", " << got.width << ", "
                               << got.height << "}";
  }
}

// Refusals leave both destinations exactly as they were.
TEST(Resampling, RefusedTurnsWriteNothing) {
  struct Case {
    const char* name;
    float degrees;
    bool keystone;
    u32 sourceFormat, destFormat;
    u32 sourceWidth;
  };
  const std::vector<Case> cases = {
      {"45 degrees", 45, false, Rgb16, Rgb16, 7},
      {"30 degrees", 30, false, Rgb8, Rgb8, 7},
      {"keystone", 90, true, Rgb16, Rgb16, 7},
      {"mosaic samples", 90, false, Bayer16, Bayer16, 7},
      {"float pixels", 90, false, RgbFloat, RgbFloat, 7},
      {"grey float pixels", 90, false, GreyFloat, GreyFloat, 7},
      {"destination pixel size differs", 90, false, Rgb16, Rgb8, 7},
      {"empty source", 90, false, Rgb16, Rgb16, 0},
  };
  for (const Case& c : cases) {
    const CProcessingSettings settings = MakeSettings(7, 5, c.degrees);
    CResampler transform = MakeTransform(7, 5, c.degrees, 1.0);
    if (c.keystone) transform.SetKeystone(5.0, 0.0, 0.0);
    GuardedImage source(c.sourceWidth, 5, c.sourceFormat);
    GuardedImage sourceMask(c.sourceWidth, 5, Grey8);
    source.view.FillRoi(1);
    sourceMask.view.FillRoi(2);
    GuardedImage dest(5, 7, c.destFormat);
    GuardedImage destMask(5, 7, Grey8);
    CImgOpResampling op(transform, &settings);
    EXPECT_FALSE(
        op.Process(source.view, dest.view, {{0, 0, c.sourceWidth, 5}, {0, 0, 5, 7}, &sourceMask.view, &destMask.view}))
        << c.name;
    EXPECT_TRUE(dest.Untouched()) << c.name;
    EXPECT_TRUE(destMask.Untouched()) << c.name;
  }
}

// A destination region smaller than destRect receives only the part that
// fits; one larger keeps its pixels past destRect; without both masks the
// mask stays as it was.
TEST(Resampling, DestinationRegionsLimitTheWrite) {
  const CProcessingSettings settings = MakeSettings(7, 5, 90);
  CImgOpResampling op(MakeTransform(7, 5, 90, 1.0), &settings);
  const Picture picture(7, 5, 6, 11);
  const Picture maskPicture(7, 5, 1, 200);
  GuardedImage source(7, 5, Rgb16);
  GuardedImage sourceMask(7, 5, Grey8);
  FillFrom(source, picture, {0, 0, 7, 5});
  FillFrom(sourceMask, maskPicture, {0, 0, 7, 5});
  const ImageRect sourceRect{0, 0, 7, 5};
  const ImageRect destRect{0, 0, 5, 7};

  GuardedImage dest(3, 4, Rgb16);
  GuardedImage destMask(6, 9, Grey8);
  ASSERT_TRUE(op.Process(source.view, dest.view, {sourceRect, destRect, &sourceMask.view, &destMask.view}));
  EXPECT_TRUE(dest.GuardsIntact());
  EXPECT_TRUE(destMask.GuardsIntact());
  for (u32 j = 0; j < 9; ++j) {
    for (u32 i = 0; i < 6; ++i) {
      u32 sx, sy;
      QuarterTurnSource(1, 7, 5, i, j, sx, sy);
      if (i < 3 && j < 4) {
        EXPECT_EQ(std::memcmp(dest.Pixel(i, j), picture.At(sx, sy), 6), 0) << i << ", " << j;
      }
      if (i < 5 && j < 7) {
        EXPECT_EQ(*destMask.Pixel(i, j), *maskPicture.At(sx, sy)) << i << ", " << j;
      } else {
        EXPECT_EQ(*destMask.Pixel(i, j), kCanary) << i << ", " << j;
      }
    }
  }

  GuardedImage full(5, 7, Rgb16);
  GuardedImage untouchedMask(5, 7, Grey8);
  ASSERT_TRUE(op.Process(source.view, full.view, {sourceRect, destRect, nullptr, &untouchedMask.view}));
  EXPECT_TRUE(untouchedMask.Untouched());
  EXPECT_EQ(std::memcmp(full.Pixel(4, 6), picture.At(6, 0), 6), 0);
}

// Four quarter turns in a row, each a new transform over the last result,
// give back the original image and mask byte for byte.
TEST(Resampling, FourQuarterTurnsGiveTheOriginal) {
  for (const u32 format : {Rgb16, Rgb8, Argb8}) {
    for (const float degrees : {90.0f, -90.0f}) {
      SCOPED_TRACE(testing::Message() << "format " << format << ", " << degrees);
      const u32 bpp = CImageBuffer::BytesPerPixel(format);
      u32 w = 23, h = 17;
      const Picture picture(w, h, bpp, 5);
      const Picture maskPicture(w, h, 1, 77);
      GuardedImage image(w, h, format);
      GuardedImage mask(w, h, Grey8);
      FillFrom(image, picture, {0, 0, w, h});
      FillFrom(mask, maskPicture, {0, 0, w, h});
      for (int turn = 0; turn < 4; ++turn) {
        const CProcessingSettings settings = MakeSettings(w, h, degrees);
        CImgOpResampling op(MakeTransform(w, h, degrees, 1.0), &settings);
        GuardedImage next(h, w, format);
        GuardedImage nextMask(h, w, Grey8);
        ASSERT_TRUE(op.Process(image.view, next.view, {{0, 0, w, h}, {0, 0, h, w}, &mask.view, &nextMask.view}));
        EXPECT_TRUE(next.GuardsIntact());
        EXPECT_TRUE(nextMask.GuardsIntact());
        image = std::move(next);
        mask = std::move(nextMask);
        std::swap(w, h);
      }
      for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
          ASSERT_EQ(std::memcmp(image.Pixel(x, y), picture.At(x, y), bpp), 0) << x << ", " << y;
          ASSERT_EQ(*mask.Pixel(x, y), *maskPicture.At(x, y)) << x << ", " << y;
        }
      }
    }
  }
}

// Split over a pool, the turn writes the same bytes as in one pass, for a
// destination with margins past the image (edge pixels repeated) and a
// partial last row of tiles.
TEST(Resampling, PoolSizesGiveTheSameBytes) {
  constexpr u32 kW = 150, kH = 101;
  for (const float degrees : {90.0f, -90.0f, 180.0f}) {
    SCOPED_TRACE(degrees);
    const bool swap = degrees != 180.0f;
    const u32 outW = swap ? kH : kW, outH = swap ? kW : kH;
    const ImageRect destRect = SignedRect(-3, -2, outW + 7, outH + 5);
    const Picture picture(kW, kH, 6, 9);
    const Picture maskPicture(kW, kH, 1, 3);
    GuardedImage source(kW, kH, Rgb16);
    GuardedImage sourceMask(kW, kH, Grey8);
    FillFrom(source, picture, {0, 0, kW, kH});
    FillFrom(sourceMask, maskPicture, {0, 0, kW, kH});
    const CProcessingSettings settings = MakeSettings(kW, kH, degrees);
    CImgOpResampling op(MakeTransform(kW, kH, degrees, 1.0), &settings);

    GuardedImage single(destRect.width, destRect.height, Rgb16);
    GuardedImage singleMask(destRect.width, destRect.height, Grey8);
    ASSERT_TRUE(op.Process(source.view, single.view, {{0, 0, kW, kH}, destRect, &sourceMask.view, &singleMask.view}));
    for (const u32 threads : {1u, 3u, 16u}) {
      SCOPED_TRACE(threads);
      ThreadPool pool("Turn", threads);
      GuardedImage dest(destRect.width, destRect.height, Rgb16);
      GuardedImage destMask(destRect.width, destRect.height, Grey8);
      ASSERT_TRUE(
          op.Process(source.view, dest.view, {{0, 0, kW, kH}, destRect, &sourceMask.view, &destMask.view}, &pool));
      EXPECT_TRUE(dest.SameBytes(single));
      EXPECT_TRUE(destMask.SameBytes(singleMask));
    }
  }
}

}  // namespace
}  // namespace Vm::IC
