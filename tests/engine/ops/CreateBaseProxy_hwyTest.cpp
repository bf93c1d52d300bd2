#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/ops/CreateBaseProxyRows.h"
#include "hwy/targets.h"

namespace Vm::IC::create_base_proxy_rows {
namespace {

constexpr size_t kMargin = 16;  // canaries on each side of every output row
constexpr u16 kCanary16 = 0xA5A5;
constexpr u8 kCanary8 = 0x5A;

template <typename F>
void ForEachTarget(F body) {
  for (const i64 target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  hwy::SetSupportedTargetsForTest(0);
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}

// Random samples, white and black often.
std::vector<u16> Row(size_t n, std::mt19937& gen) {
  std::vector<u16> row(n);
  for (u16& v : row) {
    const u32 r = gen();
    v = (r & 7) == 0 ? u16{65535} : (r & 7) == 1 ? u16{0} : static_cast<u16>(r >> 16);
  }
  return row;
}

struct StageCase {
  std::string name;
  std::array<f32, 3> gains;
  i32 black;
  i32 limit;
};

// Stages inside the 32-bit lanes and beyond them (large gains, a red gain
// below green), where the vector loops hand over to the scalar ones.
const std::vector<StageCase>& Stages() {
  static const std::vector<StageCase> stages = {
      {"neutral", {1, 1, 1}, 0, -1},
      {"balanced, limit 0", {2.3f, 1.0f, 1.7f}, 600, 0},
      {"negative black, limit 2", {1.9f, 1.0f, 2.6f}, -300, 2},
      {"limit 3", {1.2f, 1.0f, 1.1f}, 4000, 3},
      {"red gain below green", {0.4f, 1.0f, 0.6f}, 100, 1},
      {"large gain", {70.0f, 1.0f, 1.0f}, 0, 1},
  };
  return stages;
}

OutputStage MakeStage(const StageCase& c, i32 bound, i32 n, i32 corr) {
  CProcessingSettings s;
  for (int i = 0; i < 3; ++i) s.whiteBalance[i] = c.gains[static_cast<size_t>(i)];
  s.blackLevel = c.black;
  s.clipWarningLimit = c.limit;
  return MakeOutputStage(s, bound, n, corr);
}

struct Outputs {
  explicit Outputs(i64 count)
      : out(3 * static_cast<size_t>(count) + 2 * kMargin, kCanary16),
        mask(static_cast<size_t>(count) + 2 * kMargin, kCanary8) {}
  u16* Pixels() { return out.data() + kMargin; }
  u8* Mask() { return mask.data() + kMargin; }
  std::vector<u16> out;
  std::vector<u8> mask;
};

// Every compiled instruction set, on rows whose lengths cover whole vectors
// and every remainder, gives the scalar loops' bits and writes nothing
// outside its pixels.
TEST(CreateBaseProxySimd, RowLoopsBitIdenticalToScalar) {
  const ProxyRowKernels& scalar = ScalarRowKernels();
  const ProxyRowKernels& vector = VectorRowKernels();
  ForEachTarget([&] {
    std::mt19937 gen(11);
    for (const StageCase& c : Stages()) {
      SCOPED_TRACE(c.name);
      const OutputStage full = MakeStage(c, 4, 0, 0);
      const OutputStage decimated = MakeStage(c, 16, 2, 16384);
      for (const i64 count : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 65, 130}) {
        SCOPED_TRACE(testing::Message() << count << " pixels");
        // 2 x 2 blocks read columns -1 .. 2 count + 1.
        const size_t samples = 2 * static_cast<size_t>(count) + 3;
        std::vector<u16> a = Row(samples, gen), b = Row(samples, gen), e = Row(samples, gen), m = Row(samples, gen);
        for (const bool withMask : {true, false}) {
          Outputs want(count), got(count);
          scalar.bayer2x2(a.data() + 1, b.data() + 1, e.data() + 1, m.data() + 1, count, full, want.Pixels(),
                          withMask ? want.Mask() : nullptr);
          vector.bayer2x2(a.data() + 1, b.data() + 1, e.data() + 1, m.data() + 1, count, full, got.Pixels(),
                          withMask ? got.Mask() : nullptr);
          ASSERT_EQ(want.out, got.out) << "2 x 2";
          ASSERT_EQ(want.mask, got.mask) << "2 x 2";
        }
        // Decimated by 2: columns 0 .. 4 count - 1.
        const size_t quads = 4 * static_cast<size_t>(count);
        std::vector<u16> ra = Row(quads, gen), rb = Row(quads, gen);
        Outputs want(count), got(count);
        scalar.decimated2(ra.data(), rb.data(), count, decimated, want.Pixels(), want.Mask());
        vector.decimated2(ra.data(), rb.data(), count, decimated, got.Pixels(), got.Mask());
        ASSERT_EQ(want.out, got.out) << "decimated";
        ASSERT_EQ(want.mask, got.mask) << "decimated";
      }
    }
  });
}

// The stages that the vector loops take on themselves really fit them: the
// common white balances do, a red or blue gain below green (a larger
// green-difference factor) or a gain of 64 and more do not.
TEST(CreateBaseProxySimd, StagesThatFit32BitLanes) {
  const std::vector<bool> expectedFull = {true, true, true, true, true, false};
  const std::vector<bool> expectedDecimated = {true, true, true, true, false, false};
  for (size_t i = 0; i < Stages().size(); ++i) {
    EXPECT_EQ(MakeStage(Stages()[i], 4, 0, 0).fits32, expectedFull[i]) << Stages()[i].name;
    EXPECT_EQ(MakeStage(Stages()[i], 16, 2, 16384).fits32, expectedDecimated[i]) << Stages()[i].name;
  }
}

}  // namespace
}  // namespace Vm::IC::create_base_proxy_rows
