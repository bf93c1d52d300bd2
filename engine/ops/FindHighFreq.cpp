#include "engine/ops/FindHighFreq.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "foundation/Filters.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {
namespace {

constexpr u32 kPlanes = 4;
constexpr u32 kRowAlignment = 32;

void SetRegions(CImageBuffer* q, const ImageRect& r) {
  for (u32 k = 0; k < kPlanes; ++k) q[k].SetRoi(r);
}

}  // namespace

CImgOpFindHighFreq::CImgOpFindHighFreq() { Weights(); }

const u32* CImgOpFindHighFreq::Weights() {
  // Built on first use; the constructor makes that the converting thread,
  // before any band runs.
  static const std::array<u32, kWeightCount> table = [] {
    std::array<u32, kWeightCount> t{};
    for (u32 i = 0; i < kWeightCount; ++i) {
      const f32 x = static_cast<f32>(i) / 65536.0f;
      const f32 w = 1.0f / (std::pow(x, 1.2f) + 0.04f);
      t[i] = static_cast<u32>(std::max(1.0f, w));
    }
    return t;
  }();
  return table.data();
}

u64 CImgOpFindHighFreq::ScratchBytes(u32 width, u32 height) {
  const u32 planeWidth = width + 2 * kBorderX;
  const u64 planeHeight = u64{height} + 2 * kBorderY;
  return kPlanes * CImageBuffer::RequiredBytes(planeWidth, planeHeight, Grey16, kRowAlignment);
}

void CImgOpFindHighFreq::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  const u32 w = dst.GetRoiWidth(), h = dst.GetRoiHeight();
  if (w == 0 || h == 0) return;
  if (!ctx.HasScratch(ScratchBytes(w, h), kOutOfMemory)) return;
  const u32 pw = w + 2 * kBorderX, ph = h + 2 * kBorderY;
  CImageBuffer q[kPlanes];
  ViewCarver carver(ctx.scratch, ctx.scratchSize);
  for (CImageBuffer& plane : q) carver.Carve(plane, pw, ph, 0, Grey16, kRowAlignment);

  // Q0 = the source region grown by the border; Q1 = Q0 / 2 over all of it.
  SetRegions(q, ImageRect{0, 0, pw, ph});
  q[0].CopyFrom(src.Grown(kBorderX, kBorderY));
  for (u32 y = 0; y < ph; ++y) {
    const u16* in = q[0].GetRoiRow<const u16>(y);
    i16* out = q[1].GetRoiRow<i16>(y);
    for (u32 x = 0; x < pw; ++x) out[x] = static_cast<i16>(in[x] >> 1);
  }

  // 3 x 3 mean of Q1 into Q0.
  SetRegions(q, ImageRect{1, 1, pw - 2, ph - 2});
  BoxFilter(q[1], q[0], q[2], 1, 1);

  // Horizontal gradient: Q1 = Q0[x + 1] - Q0[x], Q3 = |Q1|.
  SetRegions(q, ImageRect{1, 2, pw - 4, ph - 2});
  for (u32 y = 0; y < ph - 2; ++y) {
    const i16* mean = q[0].GetRoiRow<const i16>(y);
    i16* diff = q[1].GetRoiRow<i16>(y);
    i16* magnitude = q[3].GetRoiRow<i16>(y);
    for (u32 x = 0; x < pw - 4; ++x) {
      const i16 d = static_cast<i16>(mean[x + 1] - mean[x]);
      diff[x] = d;
      magnitude[x] = static_cast<i16>(std::abs(d));
    }
  }

  // Local level: Q1 = (sum of Q0 over x - 7 .. x + 7 + 8) >> 4, a running sum.
  SetRegions(q, ImageRect{1, 10, pw - 20, ph - 2});
  for (u32 y = 0; y < ph - 2; ++y) {
    const i16* mean = q[0].GetRoiRow<const i16>(y);
    i16* level = q[1].GetRoiRow<i16>(y);
    i32 sum = 0;
    for (i32 k = -7; k <= 7; ++k) sum += mean[k];
    level[0] = static_cast<i16>((sum + 8) >> 4);
    for (u32 x = 1; x < pw - 20; ++x) {
      sum += mean[x + 7] - mean[static_cast<i32>(x) - 8];
      level[x] = static_cast<i16>((sum + 8) >> 4);
    }
  }

  // Local range of the level: Q0 = max, Q2 = min over 17 x 3.
  SetRegions(q, ImageRect{2, 18, pw - 36, ph - 4});
  MaxFilter(q[1], q[0], FilterSize{17, 3}, FilterAnchor{8, 1});
  MinFilter(q[1], q[2], FilterSize{17, 3}, FilterAnchor{8, 1});

  // Gradient weighted by the level and divided by the range (at least 200).
  const u32* wt = Weights();
  for (u32 y = 0; y < ph - 4; ++y) {
    const i16* level = q[1].GetRoiRow<const i16>(y);
    const i16* high = q[0].GetRoiRow<const i16>(y);
    const i16* low = q[2].GetRoiRow<const i16>(y);
    i16* magnitude = q[3].GetRoiRow<i16>(y);
    for (u32 x = 0; x < pw - 36; ++x) {
      const i32 weight = static_cast<i32>(wt[std::max<i32>(level[x], 0)]);
      const i32 range = std::max<i32>((high[x] - low[x]) >> 2, 200);
      magnitude[x] = static_cast<i16>(((weight * magnitude[x]) >> 4) * 128 / range);
    }
  }

  // Blur along the rows into the tile.
  SetRegions(q, ImageRect{kBorderY, kBorderX, w, h});
  GaussianBlur_S16(q[3], dst, q[1], 24, 1, 0.0f);
}

}  // namespace Vm::IC
