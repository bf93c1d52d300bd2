#include "engine/ops/CreateBaseProxy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/ops/CreateBaseProxyRows.h"
#include "foundation/Resize.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {

i32 CImgOpCreateBaseProxy::GetDecimationFactor(f32 scale) {
  const f64 inverse = 1.0 / static_cast<f64>(scale);
  // Compared before the truncation, which only holds for values an i32 can
  // take: a negative scale (or -0) falls below 4, +0 lies past 32. NaN has
  // no inverse to follow and takes the largest factor.
  if (std::isnan(inverse)) return 16;
  if (inverse < 4.0) return 1;
  if (inverse >= 32.0) return 16;
  const i32 d = static_cast<i32>(inverse);
  const i32 e = d < 16 ? d : d / 8 * 8;
  return std::min(e, 32) / 2;
}

bool ComputeProxyGeometry(f32 scale, ProxyGeometry& g) {
  if (!(scale > 0.0f) || scale > 0.5f) return false;
  g.inverse = 1.0 / static_cast<f64>(scale);
  const f64 t0 = std::max(g.inverse, 2.0);
  g.factor = CImgOpCreateBaseProxy::GetDecimationFactor(static_cast<f32>(1.0 / t0));
  // Full frames use 2 x 2 blocks below a block factor of 3 and 3 x 3 blocks
  // from there on; a decimated frame's blocks span its 2d-row period, which
  // is also trunc(1 / scale) rounded down to a multiple of d.
  g.block = g.factor == 1 ? (t0 < 3.0 ? 2 : 3) : 2 * g.factor;
  g.reduction = g.inverse / g.block;
  // The area resampler takes steps from 1 to below 65536.
  return g.reduction >= 1.0 && g.reduction < 65536.0;
}

namespace create_base_proxy_rows {
namespace {

bool HasPixels(const CImageBuffer& b, u32 format) {
  return b.GetFormat() == format && b.GetData() != nullptr && b.GetStride() > 0;
}

i64 FloorDiv(i64 a, i64 b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The source region {t, x0, W', H'} of a kernel, read as signed numbers; the
// frame it belongs to is (x0 + W') x (t + H') pixels from the buffer's origin.
struct SourceFrame {
  explicit SourceFrame(const CImageBuffer& src)
      : view(src),
        top(static_cast<i32>(src.GetRoiY())),
        left(static_cast<i32>(src.GetRoiX())),
        width(static_cast<i32>(src.GetRoiWidth())),
        height(static_cast<i32>(src.GetRoiHeight())) {}
  // Row y counted from the region's first row; rows above it are readable.
  const u16* Row(i64 y) const { return view.GetRoiRow<const u16>(y); }
  i64 FrameWidth() const { return left + width; }
  i64 FrameHeight() const { return top + height; }

  const CImageBuffer& view;
  i64 top, left, width, height;
};

// gain x 1024 truncated; gains that are not positive numbers give 0.
u32 GainFactor(f32 gain) {
  const f32 p = gain * 1024.0f;
  if (!(p >= 1.0f)) return 0;
  return p >= 4294967296.0f ? std::numeric_limits<u32>::max() : static_cast<u32>(p);
}

// trunc(gG x c / g) in single precision, limited to the 32-bit range (a
// zero gain would divide by zero); not a number gives 0.
i64 CorrectionFactor(f32 green, i32 c, f32 gain) {
  const f32 q = green * static_cast<f32>(c) / gain;
  if (q != q) return 0;
  return static_cast<i64>(std::clamp(q, -2147483648.0f, 2147483648.0f));
}

}  // namespace

OutputStage MakeOutputStage(const CProcessingSettings& s, i32 bound, i32 n, i32 c) {
  OutputStage o;
  o.kR = GainFactor(s.whiteBalance[0]);
  o.kG = GainFactor(s.whiteBalance[1]);
  o.kB = GainFactor(s.whiteBalance[2]);
  o.black = s.blackLevel;
  o.clipLimit = s.clipWarningLimit;
  o.marking = s.clipWarningLimit >= 0 && s.clipWarningLimit <= bound;
  if (n > 0) {
    o.corrR = CorrectionFactor(s.whiteBalance[1], c, s.whiteBalance[0]);
    o.corrB = CorrectionFactor(s.whiteBalance[1], c, s.whiteBalance[2]);
  }
  // Bounds of the estimates: a mean of samples, plus the correction term of
  // the decimated kernels, minus the black level.
  constexpr i64 kI32Max = std::numeric_limits<i32>::max();
  const i64 correction = std::max(std::abs(o.corrR), std::abs(o.corrB));
  const i64 diffProduct = i64{65535} * n * correction;  // largest |green difference x factor|
  const i64 correctionMax = diffProduct / 65536 + (n > 0 ? 1 : 0);
  const i64 black = o.black;
  const i64 eMax = 65535 + correctionMax + std::max<i64>(0, -black);
  const i64 eMin = -black - correctionMax;
  const u64 kMax = std::max({o.kR, o.kG, o.kB});
  o.fits32 = std::abs(black) <= (i64{1} << 30) && diffProduct <= kI32Max && eMax <= kI32Max &&
             eMin >= -kI32Max && static_cast<u64>(eMax) * kMax <= std::numeric_limits<u32>::max();
  return o;
}

void Bayer2x2Span(const u16* a, const u16* b, const u16* e, const u16* m, i64 count, const OutputStage& o,
                  u16* out, u8* mask) {
  for (i64 x = 0; x < count; ++x) {
    const i64 c = 2 * x;
    Block2x2(a, b, e, m, c - 1, c, c + 2, o, out + 3 * x, mask ? mask + x : nullptr);
  }
}

void Decimated2Span(const u16* a, const u16* b, i64 count, const OutputStage& o, u16* out, u8* mask) {
  for (i64 x = 0; x < count; ++x) BlockDecimated<2>(a, b, 4 * x, o, out + 3 * x, mask ? mask + x : nullptr);
}

const ProxyRowKernels& ScalarRowKernels() {
  static constexpr ProxyRowKernels kScalar = {&Bayer2x2Span, &Decimated2Span};
  return kScalar;
}

void ReduceBayer2x2(const ProxyRowKernels& k, const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask,
                    const CProcessingSettings& s) {
  const SourceFrame f(src);
  const i64 wi = image.GetRoiColumnCount(), hi = image.GetRoiRowCount();
  if (wi == 0 || hi == 0 || f.FrameWidth() < 2 || f.FrameHeight() < 2) return;
  const OutputStage o = MakeOutputStage(s, 4, 0, 0);
  const bool withMask = HasPixels(mask, Grey8);

  // The last complete block: the even row and column pair that ends inside
  // the frame, relative to the region.
  const i64 lastRow = (f.FrameHeight() - 2) / 2 * 2 - f.top;
  const i64 lastCol = (f.FrameWidth() - 2) / 2 * 2 - f.left;
  // The last intermediate column reads column c for c + 2 unless the region
  // is at least 8 wi wide.
  const bool lastReadsCentre = f.width < 8 * wi;
  // Pixels [xBegin, xEnd) take every tap from its own place: column c - 1 is
  // not left of the frame and columns up to c + 3 lie inside the region.
  const i64 xBegin = f.left == 0 ? 1 : 0;
  const i64 xEnd = std::max(xBegin, std::min(lastReadsCentre ? wi - 1 : wi, FloorDiv(f.width - 2, 2)));

  for (i64 y = 0; y < hi; ++y) {
    const i64 r0 = std::min(2 * y, lastRow);
    const i64 r2 = r0 + 2 <= f.height - 1 ? r0 + 2 : r0;
    // Above the frame's first row its row 1 is read.
    const i64 rm = std::max(r0 - 1, 1 - f.top);
    const u16* a = f.Row(r0);
    const u16* b = f.Row(r0 + 1);
    const u16* e = f.Row(r2);
    const u16* m = f.Row(rm);
    u16* out = image.GetRoiRow<u16>(y);
    u8* maskRow = withMask ? mask.GetRoiRow<u8>(y) : nullptr;
    const auto edge = [&](i64 x) {
      const i64 c = std::min(2 * x, lastCol);
      const i64 left = f.left + c == 0 ? c + 1 : c - 1;
      const i64 right = (x == wi - 1 && lastReadsCentre) || c + 2 > f.width - 1 ? c : c + 2;
      Block2x2(a, b, e, m, left, c, right, o, out + 3 * x, maskRow ? maskRow + x : nullptr);
    };
    for (i64 x = 0; x < xBegin && x < wi; ++x) edge(x);
    if (xEnd > xBegin) {
      const i64 c = 2 * xBegin;
      k.bayer2x2(a + c, b + c, e + c, m + c, xEnd - xBegin, o, out + 3 * xBegin,
                 maskRow ? maskRow + xBegin : nullptr);
    }
    for (i64 x = std::max(xEnd, xBegin); x < wi; ++x) edge(x);
  }
}

template <int N>
void ReduceDecimatedBayer(const ProxyRowKernels& k, const CImageBuffer& src, CImageBuffer& image,
                          CImageBuffer& mask, const CProcessingSettings& s, CImageBuffer& aux) {
  constexpr i64 kSpan = 2 * N;  // block width and row period
  const SourceFrame f(src);
  const i64 wi = image.GetRoiColumnCount(), hi = image.GetRoiRowCount();
  if (wi == 0 || hi == 0 || f.FrameWidth() < kSpan || f.FrameHeight() < 2) return;
  const OutputStage o = MakeOutputStage(s, static_cast<i32>(kSpan * kSpan), N, 32768 / N);
  const bool withMask = HasPixels(mask, Grey8);
  const bool withAux = HasPixels(aux, Grey16);
  const i64 auxW = withAux ? std::min<i64>(aux.GetRoiColumnCount(), i64{aux.GetWidth()} - aux.GetRoiX()) : 0;
  const i64 auxH = withAux ? aux.GetRoiRowCount() : 0;

  // The last decoded pair that lies inside the frame; rows past it repeat it.
  const i64 lastPair = (f.FrameHeight() - 2) / kSpan * kSpan - f.top;
  // Complete blocks from the region's left edge; columns past them repeat
  // the last one.
  const i64 complete = FloorDiv(f.width, kSpan);
  const i64 full = std::clamp<i64>(complete, 0, wi);
  const i64 lastBlock = kSpan * (complete - 1);

  for (i64 y = 0; y < hi; ++y) {
    const i64 ra = std::min(kSpan * y, lastPair);
    const u16* a = f.Row(ra);
    const u16* b = f.Row(ra + 1);
    u16* out = image.GetRoiRow<u16>(y);
    u8* maskRow = withMask ? mask.GetRoiRow<u8>(y) : nullptr;
    if constexpr (N == 2) {
      if (full > 0) k.decimated2(a, b, full, o, out, maskRow);
    } else {
      for (i64 x = 0; x < full; ++x) {
        BlockDecimated<N>(a, b, kSpan * x, o, out + 3 * x, maskRow ? maskRow + x : nullptr);
      }
    }
    if (full < wi) {
      BlockDecimated<N>(a, b, lastBlock, o, out + 3 * full, maskRow ? maskRow + full : nullptr);
      for (i64 x = full + 1; x < wi; ++x) {
        std::memcpy(out + 3 * x, out + 3 * full, 6);
        if (maskRow) maskRow[x] = maskRow[full];
      }
    }
    // The pair's greens, written once by the row that decodes them.
    if (withAux && ra == kSpan * y && ra / kSpan < auxH) {
      u16* line = aux.GetRoiRow<u16>(ra / kSpan);
      const i64 columns = std::min(auxW, kSpan * wi);
      for (i64 j = 0; j < columns; ++j) {
        const i64 block = j / kSpan;
        const i64 col = block < complete ? j : lastBlock + (j - kSpan * block);
        line[j] = j % 2 == 0 ? b[col] : a[col];
      }
    }
  }
}

}  // namespace create_base_proxy_rows

namespace {

using create_base_proxy_rows::FloorDiv;
using create_base_proxy_rows::HasPixels;
using create_base_proxy_rows::SourceFrame;

// The 3 x 3 taps of one block: rows and columns by offset -2 .. 2 from the
// centre.
struct Taps3x3 {
  const u16* rows[5];
  i64 cols[5];
  u16 S(int dy, int dx) const { return rows[dy + 2][cols[dx + 2]]; }
};

// (4 centre + 2 x the four at distance 2 on the axes + the four corners at
// distance 2) / 16: the estimate of the centre's own colour.
u32 Own3x3(const Taps3x3& t) {
  return (4 * u32{t.S(0, 0)} + 2 * (u32{t.S(0, -2)} + t.S(0, 2) + t.S(-2, 0) + t.S(2, 0)) + t.S(-2, -2) +
          t.S(-2, 2) + t.S(2, -2) + t.S(2, 2)) >> 4;
}
u32 Cross3x3(const Taps3x3& t) { return (u32{t.S(0, -1)} + t.S(0, 1) + t.S(-1, 0) + t.S(1, 0)) >> 2; }
u32 Diagonal3x3(const Taps3x3& t) { return (u32{t.S(-1, -1)} + t.S(-1, 1) + t.S(1, -1) + t.S(1, 1)) >> 2; }
// Colour of the horizontal neighbours of a green centre, and of the vertical ones.
u32 Beside3x3(const Taps3x3& t) {
  return (4 * (u32{t.S(0, -1)} + t.S(0, 1)) + t.S(-2, -1) + t.S(-2, 1) + t.S(2, -1) + t.S(2, 1)) / 12;
}
u32 Above3x3(const Taps3x3& t) {
  return (4 * (u32{t.S(-1, 0)} + t.S(1, 0)) + t.S(-1, -2) + t.S(1, -2) + t.S(-1, 2) + t.S(1, 2)) / 12;
}
u32 Green3x3(const Taps3x3& t) {
  return (2 * u32{t.S(0, 0)} + t.S(-1, -1) + t.S(-1, 1) + t.S(1, -1) + t.S(1, 1)) / 6;
}

}  // namespace

void ReduceBayer2x2(const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask, const CProcessingSettings& s) {
  create_base_proxy_rows::ReduceBayer2x2(create_base_proxy_rows::VectorRowKernels(), src, image, mask, s);
}

template <int N>
void ReduceDecimatedBayer(const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask,
                          const CProcessingSettings& s, CImageBuffer& aux) {
  create_base_proxy_rows::ReduceDecimatedBayer<N>(create_base_proxy_rows::VectorRowKernels(), src, image, mask, s, aux);
}

#define LUMETRA_PROXY_DECIMATED(N)                                                                              \
  template void ReduceDecimatedBayer<N>(const CImageBuffer&, CImageBuffer&, CImageBuffer&,                       \
                                        const CProcessingSettings&, CImageBuffer&);                              \
  template void create_base_proxy_rows::ReduceDecimatedBayer<N>(                                                 \
      const create_base_proxy_rows::ProxyRowKernels&, const CImageBuffer&, CImageBuffer&, CImageBuffer&,         \
      const CProcessingSettings&, CImageBuffer&);
LUMETRA_PROXY_DECIMATED(2)
LUMETRA_PROXY_DECIMATED(3)
LUMETRA_PROXY_DECIMATED(4)
LUMETRA_PROXY_DECIMATED(5)
LUMETRA_PROXY_DECIMATED(6)
LUMETRA_PROXY_DECIMATED(7)
LUMETRA_PROXY_DECIMATED(8)
LUMETRA_PROXY_DECIMATED(12)
LUMETRA_PROXY_DECIMATED(16)
#undef LUMETRA_PROXY_DECIMATED

void ReduceBayer3x3(const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask, const CProcessingSettings& s) {
  const SourceFrame f(src);
  const i64 wi = image.GetRoiColumnCount(), hi = image.GetRoiRowCount();
  if (wi == 0 || hi == 0 || f.FrameWidth() < 3 || f.FrameHeight() < 3) return;
  const create_base_proxy_rows::OutputStage o = create_base_proxy_rows::MakeOutputStage(s, 9, 0, 0);
  const bool withMask = HasPixels(mask, Grey8);

  // First row and column of the last complete block, relative to the region.
  const i64 lastRow = (f.FrameHeight() / 3 - 1) * 3 - f.top;
  const i64 lastCol = (f.FrameWidth() / 3 - 1) * 3 - f.left;
  for (i64 y = 0; y < hi; ++y) {
    const i64 base = std::min(3 * y, lastRow);
    // Distance-2 rows outside the frame are read as the centre row, which
    // has the same colours: above the frame that is its row 1.
    const i64 rowAt[5] = {std::max(base - 1, 1 - f.top), base, base + 1, base + 2,
                          base + 3 < f.height ? base + 3 : base + 1};
    Taps3x3 t;
    for (int i = 0; i < 5; ++i) t.rows[i] = f.Row(rowAt[i]);
    const bool blueRow = ((f.top + base + 1) & 1) != 0;
    u16* out = image.GetRoiRow<u16>(y);
    u8* maskRow = withMask ? mask.GetRoiRow<u8>(y) : nullptr;
    for (i64 x = 0; x < wi; ++x) {
      const i64 cb = std::min(3 * x, lastCol);
      // The first two blocks of a region at the frame's left edge read the
      // centre for column -2; so does a block at the frame's first column.
      const bool leftIsCentre = (f.left == 0 && cb <= 3) || f.left + cb <= 0;
      t.cols[0] = leftIsCentre ? cb + 1 : cb - 1;
      t.cols[1] = cb;
      t.cols[2] = cb + 1;
      t.cols[3] = cb + 2;
      t.cols[4] = cb + 3 < f.width ? cb + 3 : cb + 1;
      const bool oddColumn = ((f.left + cb + 1) & 1) != 0;
      u32 r, g, b;
      if (blueRow == oddColumn) {
        // A red (red row, even column) or blue (blue row, odd column) centre.
        const u32 own = Own3x3(t), diagonal = Diagonal3x3(t);
        r = blueRow ? diagonal : own;
        g = Cross3x3(t);
        b = blueRow ? own : diagonal;
      } else {
        // A green centre: red beside it on a red row, above it on a blue row.
        const u32 beside = Beside3x3(t), above = Above3x3(t);
        r = blueRow ? above : beside;
        g = Green3x3(t);
        b = blueRow ? beside : above;
      }
      i32 clips = 0;
      if (o.marking) {
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) clips += create_base_proxy_rows::IsWhite(t.S(dy, dx));
      }
      create_base_proxy_rows::StorePixel(o, i64{r} - o.black, i64{g} - o.black, i64{b} - o.black, clips, out + 3 * x,
                               maskRow ? maskRow + x : nullptr);
    }
  }
}

namespace {

// Where a destination rectangle's blocks start in the frame, and where its
// first pixel falls inside the first block, in intermediate pixels.
struct SourceWindow {
  i64 x0, y0;
  f64 offX, offY;
};

SourceWindow WindowOf(const ImageRect& r, const ProxyGeometry& g) {
  const f64 fx = r.left * g.inverse;
  const f64 fy = r.top * g.inverse;
  SourceWindow w;
  w.x0 = static_cast<i64>(fx);
  w.x0 -= w.x0 % g.block;
  w.y0 = static_cast<i64>(fy);
  w.y0 -= w.y0 % g.block;
  w.offX = std::fmod(fx / g.block, 1.0);
  w.offY = std::fmod(fy / g.block, 1.0);
  return w;
}

// The intermediate size of a destination of w x h pixels: one block per
// pixel when no reduction is left, else the reduced size and ceil(r) more.
void IntermediateSize(u32 w, u32 h, f64 r, i64& wi, i64& hi) {
  if (r == 1.0) {
    wi = w;
    hi = h;
    return;
  }
  const f32 c = std::ceil(static_cast<f32>(r));
  wi = static_cast<i64>(std::ceil(static_cast<f32>(w * r)) + c);
  hi = static_cast<i64>(std::ceil(static_cast<f32>(h * r)) + c);
}

void RunKernel(const ProxyGeometry& g, const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask,
               const CProcessingSettings& s, CImageBuffer& aux) {
  switch (g.factor) {
    case 1:
      if (g.block == 2) {
        ReduceBayer2x2(src, image, mask, s);
      } else {
        ReduceBayer3x3(src, image, mask, s);
      }
      break;
    case 2: ReduceDecimatedBayer<2>(src, image, mask, s, aux); break;
    case 3: ReduceDecimatedBayer<3>(src, image, mask, s, aux); break;
    case 4: ReduceDecimatedBayer<4>(src, image, mask, s, aux); break;
    case 5: ReduceDecimatedBayer<5>(src, image, mask, s, aux); break;
    case 6: ReduceDecimatedBayer<6>(src, image, mask, s, aux); break;
    case 7: ReduceDecimatedBayer<7>(src, image, mask, s, aux); break;
    case 8: ReduceDecimatedBayer<8>(src, image, mask, s, aux); break;
    case 12: ReduceDecimatedBayer<12>(src, image, mask, s, aux); break;
    default: ReduceDecimatedBayer<16>(src, image, mask, s, aux); break;
  }
}

constexpr u32 kRowAlignment = 32;

// Output rows are resampled in groups aligned to multiples of this many rows.
// Band and tile boundaries fall on such multiples, so every group, and with
// it every output row, is computed the same way whatever the band split.
constexpr u32 kGroupRows = 8;

}  // namespace

bool CImgOpCreateBaseProxy::Prepare(const CProcessingSettings& settings) {
  geometry_ = ProxyGeometry{};
  served_ = ComputeProxyGeometry(settings.scale, geometry_);
  return true;
}

void CImgOpCreateBaseProxy::ProcessTile(const CImageBuffer& src, CImageBuffer& dst, BandContext& ctx) {
  CImageBuffer frame;
  frame.SetReference2(src, false);
  frame.SetRoi(*ctx.origin);
  CreateProxy(frame, dst, ctx);
}

void CImgOpCreateBaseProxy::CreateProxy(const CImageBuffer& source, CImageBuffer& dst, BandContext& ctx) const {
  const CProcessingSettings& s = *ctx.settings;
  const ImageRect out = dst.GetRoi();
  if (out.width == 0 || out.height == 0) return;
  CImageBuffer maskView;
  maskView.SetReference2(ctx.mask, true);
  maskView.SetRoi(out);
  const bool hasMask = HasPixels(maskView, Grey8);

  const i64 frameW = ctx.origin->width;
  const i64 frameH = ctx.origin->height;
  const ProxyGeometry& g = geometry_;
  const bool served = served_;
  const i64 blockW = g.factor == 1 ? g.block : 2 * g.factor;
  const i64 blockH = g.factor == 1 ? g.block : 2;
  if (!served || frameW < blockW || frameH < blockH) {
    // Nothing to reduce: a black tile rather than whatever the memory held.
    dst.FillRoi(0);
    if (hasMask) maskView.FillRoi(0);
    return;
  }

  const i32 limit = s.clipWarningLimit;
  const bool marking = limit >= 0 && limit <= g.block * g.block;
  if (!marking && hasMask) maskView.FillRoi(0);
  CImageBuffer noMask;
  const auto sourceFor = [&](const SourceWindow& w) {
    CImageBuffer view = source;
    view.SetRoi(ImageRect{static_cast<u32>(w.y0), static_cast<u32>(w.x0), static_cast<u32>(frameW - w.x0),
                          static_cast<u32>(frameH - w.y0)});
    return view;
  };
  // The auxiliary rows of the decoded pairs from the rectangle's first block
  // row up to the next rectangle's, or to the frame's end for the last one:
  // each pair is written by one rectangle only.
  const i64 outputRows = static_cast<i64>(std::ceil(static_cast<f32>(frameH) * s.scale));
  const auto auxFor = [&](const ImageRect& r, const SourceWindow& w) {
    CImageBuffer view;
    if (g.factor < 2 || !HasPixels(ctx.aux, Grey16)) return view;
    view.SetReference2(ctx.aux, true);
    const i64 span = 2 * g.factor;
    i64 end = frameH;
    if (i64{r.top} + r.height < outputRows) {
      end = static_cast<i64>((i64{r.top} + r.height) * g.inverse);
      end -= end % g.block;
    }
    const i64 top = w.y0 / span;
    const i64 rows = std::clamp<i64>((std::min(end, frameH) - w.y0 + span - 1) / span, 0,
                                     std::max<i64>(i64{ctx.aux.GetHeight()} - top, 0));
    view.SetRoi(ImageRect{static_cast<u32>(top), 0, ctx.aux.GetWidth(), static_cast<u32>(rows)});
    return view;
  };

  if (g.reduction == 1.0) {
    // One block per output pixel and no offsets: the kernel writes the
    // destination and the mask directly, as the resample would only copy.
    const SourceWindow w = WindowOf(out, g);
    const CImageBuffer view = sourceFor(w);
    CImageBuffer aux = auxFor(out, w);
    RunKernel(g, view, dst, marking && hasMask ? maskView : noMask, s, aux);
    return;
  }

  i64 wi = 0, hi = 0;
  IntermediateSize(out.width, std::min(out.height, kGroupRows), g.reduction, wi, hi);
  // The intermediate image and mask of the largest group, carved from the
  // band's scratch one after the other; together they stay below 2 GiB.
  u64 bytes = CImageBuffer::RequiredBytes(static_cast<u64>(wi), static_cast<u64>(hi), Rgb16, kRowAlignment) +
              CImageBuffer::RequiredBytes(static_cast<u64>(wi), static_cast<u64>(hi), Grey8, kRowAlignment);
  if (bytes > static_cast<u64>(std::numeric_limits<i32>::max())) bytes = CImageBuffer::kUnrepresentable;
  if (!ctx.HasScratch(bytes, kOutOfMemory)) {
    dst.FillRoi(0);
    return;
  }

  for (u32 top = out.top; top < out.top + out.height;) {
    const u32 end = std::min(out.top + out.height, (top / kGroupRows + 1) * kGroupRows);
    const ImageRect rect{top, out.left, out.width, end - top};
    const SourceWindow w = WindowOf(rect, g);
    IntermediateSize(rect.width, rect.height, g.reduction, wi, hi);
    CImageBuffer image, interMask;
    ViewCarver carver(ctx.scratch, ctx.scratchSize);
    carver.Carve(image, static_cast<u32>(wi), static_cast<u32>(hi), 0, Rgb16, kRowAlignment);
    carver.Carve(interMask, static_cast<u32>(wi), static_cast<u32>(hi), 0, Grey8, kRowAlignment);
    const CImageBuffer view = sourceFor(w);
    CImageBuffer aux = auxFor(rect, w);
    const bool maskOut = marking && hasMask;
    RunKernel(g, view, image, maskOut ? interMask : noMask, s, aux);
    CImageBuffer dstRect = dst;
    dstRect.SetRoi(rect);
    ResizeArea_U16x3(image, dstRect, g.reduction, g.reduction, w.offX, w.offY);
    if (maskOut) {
      CImageBuffer maskRect = maskView;
      maskRect.SetRoi(rect);
      ResizeNearest_U8(interMask, maskRect, g.reduction, g.reduction, w.offX, w.offY);
    }
    top = end;
  }
}

}  // namespace Vm::IC
