#include "capture/GainMapCorrection.h"

#include <algorithm>

namespace Vm::IC {
namespace {

// a / b rounded up, for b > 0 and any sign of a.
i64 CeilDiv(i64 a, i64 b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// A map in active coordinates: its origin and the pixels it processes,
// [xLo, xEnd) x [yLo, yEnd), already cut to the active area. With a step
// above 1 the last row and column of cells serve only as interpolation nodes.
struct MapSpan {
  i64 ox = 0, oy = 0;
  i64 xLo = 0, xEnd = 0;
  i64 yLo = 0, yEnd = 0;
  i64 cellsX = 0, cellsY = 0;
  bool Empty() const { return xLo >= xEnd || yLo >= yEnd; }
};

MapSpan SpanOf(const GainMap& m, const GainMapTarget& t) {
  MapSpan s;
  s.ox = i64{m.x0} - t.left;
  s.oy = i64{m.y0} - t.top;
  s.xEnd = std::min<i64>(t.width, s.ox + m.width - (m.stepX == 1 ? 0 : m.stepX));
  s.yEnd = std::min<i64>(t.height, s.oy + m.height - (m.stepY == 1 ? 0 : m.stepY));
  s.xLo = std::max<i64>(s.ox, 0);
  s.yLo = std::max<i64>(s.oy, 0);
  s.cellsX = m.CellsX();
  s.cellsY = m.CellsY();
  return s;
}

// Interpolation of one quantity over one cell in steps of 2 x 2 pixels:
// gain(i, j) = c00 + ((i (sx + j sxy)) >> 10) + ((j sy) >> 10), the slopes
// truncated as integers. 64 bits hold every product the cells allow.
struct CellSlopes {
  i64 c00 = 0, sx = 0, sy = 0, sxy = 0;

  CellSlopes() = default;
  CellSlopes(i64 c00v, i64 c10, i64 c01, i64 c11, i64 stepX, i64 stepY)
      : c00(c00v),
        sx((2048 * (c10 - c00v)) / stepX),
        sy((2048 * (c01 - c00v)) / stepY),
        sxy((4096 * (c11 - c01 - c10 + c00v)) / (stepX * stepY)) {}
};

// The corners of cell (cx, cy); nodes right of the last cell column and
// below the last cell row are the last ones of the map.
struct Corners {
  u64 i00, i10, i01, i11;
};

Corners CornersOf(i64 cx, i64 cy, i64 cellsX, i64 cellsY) {
  const i64 nx = std::min(cx + 1, cellsX - 1);
  const i64 ny = std::min(cy + 1, cellsY - 1);
  return {static_cast<u64>(cy * cellsX + cx), static_cast<u64>(cy * cellsX + nx), static_cast<u64>(ny * cellsX + cx),
          static_cast<u64>(ny * cellsX + nx)};
}

// The chroma gain of one node: chroma x luma, divided by the divisor when
// the set has one.
i64 ChromaNode(i64 chroma, i64 luma, const GainMap* divisor, u64 index) {
  const i64 p = (chroma * luma) >> 13;
  if (!divisor) return p;
  return (p << 14) / (i64{divisor->cells[index]} + 8192);
}

struct SetCell {
  CellSlopes luma, chromaA, chromaB;
};

SetCell SetCellOf(const GainMapSet& set, const Corners& c, i64 stepX, i64 stepY) {
  const u16* l = set.luma->cells.get();
  const u16* a = set.chromaA->cells.get();
  const u16* b = set.chromaB->cells.get();
  auto pa = [&](u64 i) { return ChromaNode(a[i], l[i], set.divisor, i); };
  auto pb = [&](u64 i) { return ChromaNode(b[i], l[i], set.divisor, i); };
  SetCell cell;
  cell.luma = CellSlopes(l[c.i00], l[c.i10], l[c.i01], l[c.i11], stepX, stepY);
  cell.chromaA = CellSlopes(pa(c.i00), pa(c.i10), pa(c.i01), pa(c.i11), stepX, stepY);
  cell.chromaB = CellSlopes(pb(c.i00), pb(c.i10), pb(c.i01), pb(c.i11), stepX, stepY);
  return cell;
}

// One quantity along a quad row j: the gain of quad i is base + (acc >> 10)
// with acc = i x slope, accumulated quad by quad.
struct QuadRun {
  i64 base = 0, slope = 0, acc = 0;
  QuadRun(const CellSlopes& s, i64 i, i64 j)
      : base(s.c00 + ((j * s.sy) >> 10)), slope(s.sx + j * s.sxy), acc(i * slope) {}
  i64 Gain() const { return base + (acc >> 10); }
  void Next() { acc += slope; }
};

}  // namespace

GainMapTarget GainMapTarget::Window(i64 begin, i64 end) const {
  GainMapTarget t = *this;
  t.rows = Row(begin);
  t.rowBegin = begin;
  t.rowEnd = end;
  return t;
}

GainMapTarget GainMapTarget::ForFrame(const CalibrationFrame& f, i64 black) {
  GainMapTarget t;
  t.rows = f.ActiveRow(0);
  t.pitch = f.pitch;
  t.rowBegin = 0;
  t.rowEnd = f.height;
  t.width = f.width;
  t.height = f.height;
  t.left = f.left;
  t.top = f.top;
  t.black = black;
  return t;
}

bool IsUsableGainMap(const GainMap& map) {
  const u64 cells = map.CellCount();
  return map.stepX != 0 && map.stepY != 0 && cells > 0 && map.cells && map.capacity >= cells;
}

GainMapPlan PlanGainMaps(std::span<const GainMap> chromaA, std::span<const GainMap> chromaB,
                         std::span<const GainMap> luma, std::span<const GainMap> divisor) {
  GainMapPlan plan;
  size_t s = 0;
  size_t d = 0;
  for (; s < chromaA.size() && s < chromaB.size() && s < luma.size(); ++s) {
    const GainMap& a = chromaA[s];
    if (!a.SameGeometry(chromaB[s]) || !a.SameGeometry(luma[s])) break;
    GainMapSet set{&a, &chromaB[s], &luma[s], nullptr};
    if (s < divisor.size() && divisor[s].SameGeometry(a)) {
      set.divisor = &divisor[s];
      d = s + 1;
    }
    plan.sets.push_back(set);
  }
  for (size_t k = s; k < chromaA.size(); ++k) plan.lone.push_back({&chromaA[k], kGainFamilyChromaA});
  for (size_t k = s; k < chromaB.size(); ++k) plan.lone.push_back({&chromaB[k], kGainFamilyChromaB});
  for (size_t k = d; k < divisor.size(); ++k) plan.lone.push_back({&divisor[k], kGainFamilyDivisor});
  for (size_t k = s; k < luma.size(); ++k) plan.lone.push_back({&luma[k], kGainFamilyLuma});
  return plan;
}

void ApplyGainMapSetRows(const GainMapTarget& t, const GainMapSet& set) {
  if (!set.chromaA || !set.chromaB || !set.luma) return;
  const GainMap& g = *set.chromaA;
  for (const GainMap* m : {set.chromaA, set.chromaB, set.luma, set.divisor})
    if (m && (!IsUsableGainMap(*m) || !m->SameGeometry(g))) return;

  const MapSpan s = SpanOf(g, t);
  const i64 r0 = std::max(t.rowBegin, s.yLo);
  const i64 r1 = std::min(t.rowEnd, s.yEnd);
  if (s.Empty() || r0 >= r1) return;
  const i64 stepX = g.stepX;
  const i64 stepY = g.stepY;
  const i64 cellCols = CeilDiv(s.xEnd - s.ox, stepX);
  const i64 cyFirst = (r0 - s.oy) / stepY;
  const i64 cyLast = (r1 - 1 - s.oy) / stepY;
  const i64 cxFirst = (s.xLo - s.ox) / stepX;
  const i64 black = t.black;

  // Each pixel is corrected once, by the cell whose block holds it, with the
  // gain of its own site: counted from the map's origin, even row and column
  // take chroma A, odd row and column chroma B, the others luma. The gain is
  // that of the 2 x 2 step (i, j) from the block's start the pixel falls in.
  // With even steps this is the walk in 2 x 2 quads from each block's start.
  // With odd steps (or 1) a block may start on an odd row or column counted
  // from the origin; the sites still follow the origin, so no chroma gain
  // lands on a luma site.
  for (i64 cy = cyFirst; cy <= cyLast; ++cy) {
    const i64 y0 = s.oy + cy * stepY;
    const i64 ya = std::max(y0, r0);
    const i64 yb = std::min({y0 + stepY, s.yEnd, r1});
    if (ya >= yb) continue;
    for (i64 cx = cxFirst; cx < cellCols; ++cx) {
      const i64 x0 = s.ox + cx * stepX;
      const i64 xa = std::max(x0, s.xLo);
      const i64 xb = std::min(x0 + stepX, s.xEnd);
      if (xa >= xb) continue;
      const SetCell cell = SetCellOf(set, CornersOf(cx, cy, s.cellsX, s.cellsY), stepX, stepY);
      for (i64 y = ya; y < yb; ++y) {
        const i64 j = (y - y0) >> 1;
        const bool chromaARow = ((y - s.oy) & 1) == 0;
        QuadRun l(cell.luma, (xa - x0) >> 1, j);
        QuadRun c(chromaARow ? cell.chromaA : cell.chromaB, (xa - x0) >> 1, j);
        u16* row = t.Row(y);
        const auto chromaSite = [&](i64 x) { return (((x - s.ox) & 1) == 0) == chromaARow; };
        i64 x = xa;
        // A block cut by the area's left edge may start on a step's second column.
        if ((x - x0) & 1) {
          row[x] = ApplyQ13Gain(row[x], chromaSite(x) ? c.Gain() : l.Gain(), black);
          l.Next();
          c.Next();
          ++x;
        }
        // From here on each step's two columns, whose sites alternate the same
        // way throughout the block.
        const bool chromaFirst = chromaSite(x);
        QuadRun first = chromaFirst ? c : l;
        QuadRun second = chromaFirst ? l : c;
        for (; x + 1 < xb; x += 2) {
          row[x] = ApplyQ13Gain(row[x], first.Gain(), black);
          row[x + 1] = ApplyQ13Gain(row[x + 1], second.Gain(), black);
          first.Next();
          second.Next();
        }
        if (x < xb) row[x] = ApplyQ13Gain(row[x], first.Gain(), black);
      }
    }
  }
}

void ApplyGainMapSet(const GainMapTarget& t, const GainMapSet& set, ThreadPool* pool) {
  if (!set.chromaA || !IsUsableGainMap(*set.chromaA)) return;
  const GainMap& g = *set.chromaA;
  const MapSpan s = SpanOf(g, t);
  const i64 r0 = std::max(t.rowBegin, s.yLo);
  const i64 r1 = std::min(t.rowEnd, s.yEnd);
  if (s.Empty() || r0 >= r1) return;
  const u32 threads = pool ? std::max<u32>(pool->GetThreadCount(), 1) : 1;
  if (threads == 1) {
    ApplyGainMapSetRows(t, set);
    return;
  }
  // Bands of whole cell rows, ceil(rows / threads) each: a band owns the
  // pixel rows from its first cell row's top to the next band's.
  const i64 stepY = g.stepY;
  const i64 firstCellRow = (r0 - s.oy) / stepY;
  const i64 lastCellRow = (r1 - 1 - s.oy) / stepY;
  const i64 perBand = CeilDiv(lastCellRow - firstCellRow + 1, threads);
  for (i64 c = firstCellRow; c <= lastCellRow; c += perBand) {
    const i64 begin = c == firstCellRow ? r0 : s.oy + c * stepY;
    const i64 next = c + perBand;
    const i64 end = next > lastCellRow ? r1 : s.oy + next * stepY;
    const GainMapTarget band = t.Window(begin, end);
    pool->AddTask([band, set] { ApplyGainMapSetRows(band, set); });
  }
  pool->Run();
}

void ApplyGainMap(const GainMapTarget& t, const GainMap& m, u32 family) {
  if (!IsUsableGainMap(m) || family < kGainFamilyChromaA || family > kGainFamilyLuma) return;
  const MapSpan s = SpanOf(m, t);
  const i64 r0 = std::max(t.rowBegin, s.yLo);
  const i64 r1 = std::min(t.rowEnd, s.yEnd);
  if (s.Empty() || r0 >= r1) return;
  const i64 stepX = m.stepX;
  const i64 stepY = m.stepY;
  const u16* cells = m.cells.get();
  auto node = [&](u64 i) -> i64 {
    const i64 c = cells[i];
    return family == kGainFamilyDivisor ? 134217728 / (c + 8192) : c;
  };
  const i64 xStep = family == kGainFamilyLuma ? 1 : 2;
  for (i64 y = r0; y < r1; ++y) {
    // Columns visited in this row start at the first x >= xLo of the family's parity.
    i64 parityBase = 0;
    switch (family) {
      case kGainFamilyChromaA:
        if ((y - s.oy) & 1) continue;
        parityBase = s.ox;
        break;
      case kGainFamilyChromaB:
        if (!(y & 1)) continue;
        parityBase = 1;
        break;
      case kGainFamilyDivisor: parityBase = s.ox + (y & 1); break;
      default: break;
    }
    i64 x = s.xLo;
    if (xStep == 2 && ((x - parityBase) & 1)) ++x;
    const i64 cy = (y - s.oy) / stepY;
    const i64 fy = ((y - s.oy - cy * stepY) << 13) / stepY;
    u16* row = t.Row(y);
    for (; x < s.xEnd; x += xStep) {
      const i64 cx = (x - s.ox) / stepX;
      const i64 fx = ((x - s.ox - cx * stepX) << 13) / stepX;
      const Corners c = CornersOf(cx, cy, s.cellsX, s.cellsY);
      const i64 c00 = node(c.i00), c10 = node(c.i10), c01 = node(c.i01), c11 = node(c.i11);
      const i64 top = (((c10 - c00) * fx) >> 13) + c00;
      const i64 bottom = (((c11 - c01) * fx) >> 13) + c01;
      const i64 gain = (((bottom - top) * fy) >> 13) + top;
      row[x] = ApplyQ13Gain(row[x], gain, t.black);
    }
  }
}

void ApplyGainMapPlan(const GainMapTarget& t, const GainMapPlan& plan, ThreadPool* pool) {
  for (const GainMapSet& set : plan.sets) ApplyGainMapSet(t, set, pool);
  for (const LoneGainMap& lone : plan.lone) ApplyGainMap(t, *lone.map, lone.family);
}

}  // namespace Vm::IC
