#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/ops/OutputRows.h"
#include "hwy/targets.h"

namespace Vm::IC::output_rows {
namespace {

constexpr size_t kMargin = 40;  // canary bytes on each side of the output row
constexpr u8 kCanary = 0xA5;

using Row = void (*)(const u16*, u8*, std::size_t);

struct Twin {
  const char* name;
  Row scalar, vector;
  size_t bytesPerPixel;
};

// Every compiled instruction set, on rows covering whole vectors and every
// remainder, gives the scalar loop's bytes and writes nothing outside the row.
TEST(OutputRowsSimd, BitIdenticalToScalarOnEveryTarget) {
  const Twin twins[] = {
      {"Argb8", &ToArgb8, &simd::ToArgb8, 4}, {"Bgr8", &ToBgr8, &simd::ToBgr8, 3}, {"Rgb8", &ToRgb8, &simd::ToRgb8, 3}};
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (size_t count : {0, 1, 2, 5, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257}) {
      std::mt19937 gen(static_cast<u32>(count));
      std::vector<u16> in(3 * count);
      for (u16& v : in) v = static_cast<u16>(gen());
      for (const Twin& t : twins) {
        std::vector<u8> want(t.bytesPerPixel * count + 2 * kMargin, kCanary), got = want;
        t.scalar(in.data(), want.data() + kMargin, count);
        t.vector(in.data(), got.data() + kMargin, count);
        ASSERT_EQ(want, got) << t.name << ", " << count << " pixels";
      }
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

}  // namespace
}  // namespace Vm::IC::output_rows
