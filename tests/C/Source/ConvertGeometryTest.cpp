/*
 * Checks the pure arithmetic of a conversion, with no image involved: a request and a rotation go
 * into ComputeConvertGeometry, and the surplus of the engine's result over the output size then
 * goes into CopyOrigin. One table carries the expected numbers for both steps, and a second test
 * lists requests that must be refused. The rotation decides on which side the margin is added, and
 * so where the output starts inside the engine's result.
 */
#include "C/Source/ConvertGeometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace Vm::LumetraC {
namespace {

LumetraC_ConvertRequest Request(u32 x, u32 y, u32 w, u32 h, u32 wishW, u32 wishH) {
  LumetraC_ConvertRequest r{};
  r.cropX = x;
  r.cropY = y;
  r.cropWidth = w;
  r.cropHeight = h;
  r.wishWidth = wishW;
  r.wishHeight = wishH;
  return r;
}

// The smaller of the two quotients is the scale: 2000 / 4000 and 1000 / 3000 give 1/3, hence 1333
// x 1000 output. In the table the margins at scales 1, 1/2, 1/3 and 1/4 are 5, 11, 17 and 23.
TEST(ConvertGeometry, CropWishAndRotationGiveScaleMarginRectangleOriginAndSize) {
  struct Case {
    const char* what;
    LumetraC_ConvertRequest request;
    i32 rotation;
    f32 scale;
    i32 margin;
    IC::ImageRect requested;  // {top, left, width, height}; top and left as two's complement
    u32 resultWidth, resultHeight;  // the engine's result, margin included
    u32 copyX, copyY;
    u64 width, height;
  };
  // A left edge 5 before the image is held as 0xFFFFFFFB in the unsigned field.
  const auto neg = [](i32 v) { return static_cast<u32>(v); };
  const std::vector<Case> cases = {
      {"wish equals crop", Request(0, 0, 320, 240, 320, 240), 0, 1.0f, 5, {0, 0, 325, 245}, 325, 245, 0, 0, 320, 240},
      {"the smaller quotient", Request(0, 0, 4000, 3000, 2000, 1000), 0, 1.0f / 3, 17, {0, 0, 4017, 3017}, 1339, 1006,
       0, 0, 1333, 1000},
      {"half", Request(10, 20, 300, 200, 150, 100), 0, 0.5f, 11, {20, 10, 311, 211}, 156, 106, 0, 0, 150, 100},
      {"quarter", Request(8, 8, 400, 200, 100, 80), 0, 0.25f, 23, {8, 8, 423, 223}, 106, 56, 0, 0, 100, 50},
      {"between half and one", Request(0, 0, 320, 240, 240, 180), 0, 0.75f, 5, {0, 0, 325, 245}, 244, 184, 0, 0,
       240, 180},
      {"90: left widened", Request(0, 0, 240, 320, 240, 320), 90, 1.0f, 5, {0, neg(-5), 245, 325}, 245, 325, 5, 0,
       240, 320},
      {"180 at the edge: left and top negative", Request(0, 0, 320, 240, 320, 240), 180, 1.0f, 5,
       {neg(-5), neg(-5), 325, 245}, 325, 245, 5, 5, 320, 240},
      {"-90: top widened", Request(30, 40, 100, 100, 100, 100), -90, 1.0f, 5, {35, 30, 105, 105}, 105, 105, 0, 5,
       100, 100},
      {"270 like -90", Request(30, 40, 100, 100, 50, 50), 270, 0.5f, 11, {29, 30, 111, 111}, 56, 56, 0, 6, 50, 50},
      {"no quarter turn: nothing widened", Request(30, 40, 100, 100, 100, 100), 45, 1.0f, 5, {40, 30, 105, 105}, 105,
       105, 0, 0, 100, 100},
      // Upscales keep the margin of scale 1 (trunc(1 / s) is 0 above it).
      {"upscale", Request(0, 0, 100, 50, 200, 100), 0, 2.0f, 5, {0, 0, 105, 55}, 210, 110, 0, 0, 200, 100},
      {"upscale turned 180", Request(0, 0, 100, 50, 150, 75), 180, 1.5f, 5, {neg(-5), neg(-5), 105, 55}, 158, 83, 8,
       8, 150, 75},
      {"upscale within 0.001 of 1", Request(0, 0, 4000, 2000, 4002, 2001), 90, 1.0005f, 5, {0, neg(-5), 4005, 2005},
       4008, 2007, 6, 0, 4002, 2001},
      // Sizes beyond 32 bits stay exact in 64.
      {"huge", Request(0, 0, 2, 2, 0xFFFFFFFFu, 0xFFFFFFFFu), 0, 2147483648.0f, 5, {0, 0, 7, 7}, 1, 1, 0, 0,
       4294967296ull, 4294967296ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConvertGeometry g;
    ASSERT_TRUE(ComputeConvertGeometry(c.request, c.rotation, g));
    EXPECT_EQ(g.scale, c.scale);
    EXPECT_EQ(g.margin, c.margin);
    EXPECT_EQ(g.requested, c.requested);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    // The huge row's result of 1 x 1 is smaller than its output, so the subtraction would wrap;
    // its copy origin is not checked.
    if (c.resultWidth >= g.width && c.resultHeight >= g.height) {
      // 99 is no expected origin, so an output left unwritten fails.
      u32 x = 99, y = 99;
      CopyOrigin(c.rotation, static_cast<u32>(c.resultWidth - g.width), static_cast<u32>(c.resultHeight - g.height), x,
                 y);
      EXPECT_EQ(x, c.copyX);
      EXPECT_EQ(y, c.copyY);
    }
  }
}

TEST(ConvertGeometry, EmptyCropOrWishOrAVanishingScaleIsRefused) {
  // The last request has both quotients at 1, but its crop width plus the margin of 5 passes 32
  // bits.
  for (const LumetraC_ConvertRequest& r :
       {Request(0, 0, 0, 10, 10, 10), Request(0, 0, 10, 0, 10, 10), Request(0, 0, 10, 10, 0, 10),
        Request(0, 0, 10, 10, 10, 0), Request(0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1),
        Request(0, 0, 0xFFFFFFFFu, 10, 0xFFFFFFFFu, 10)}) {
    ConvertGeometry g;
    EXPECT_FALSE(ComputeConvertGeometry(r, 0, g));
  }
}

}  // namespace
}  // namespace Vm::LumetraC
