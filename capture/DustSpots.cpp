// Dust-spot healing (AdaptiveSpotFix): removes the shadows of the dust
// particles the calibration data records, spot after spot, each seeing the
// result of the previous ones.
//
// A shadow moves with the lens, so the recorded position is first shifted
// radially by a lens factor. Around it a 61 x 21 grid of 8 x 8 block sums at
// a 4-pixel pitch, laid along the direction from the image centre, is
// searched for a dark blot; a blot that passes the acceptance and the box
// test is healed: two passes over a disk that blend each pixel with a median
// of its surroundings (never darkening by more than 10 %), smooth the rim,
// repair the colour ratios and add back a bounded part of the fine detail.
//
// The spot positions come from the raw file. The grid reads only pixels of
// the safe area (the active area less 10 pixels on every side) and stands in
// for the others with the mean of the safe pixels summed so far; a spot
// whose healing would reach outside the active area is left alone.
#include "capture/DustSpots.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "capture/CalibrationFrame.h"
#include "capture/StaticCalibration.h"

namespace Vm::IC {
namespace {

constexpr f32 kPi = std::numbers::pi_v<f32>;

constexpr i32 kCellsAlong = 61;   // i: along the radial axis
constexpr i32 kCellsAcross = 21;  // j: across it
constexpr i32 kCells = kCellsAlong * kCellsAcross;
constexpr i64 kSafeMargin = 10;

using Grid = std::array<std::array<i64, kCellsAcross>, kCellsAlong>;

// Pixels around a spot centre: P(r, c) is r rows below and c columns right
// of it. The caller has checked that every offset it uses stays inside the
// active area.
struct SpotPixels {
  const CalibrationFrame& f;
  i64 column;
  i64 row;
  u16& P(i64 r, i64 c) const { return f.Row(static_cast<u64>(row + r))[column + c]; }
};

i64 Median5(std::array<i64, 5> v) {
  std::sort(v.begin(), v.end());
  return v[2];
}

// The direction from the image centre to the spot, in radians.
f32 DirectionAngle(i64 dx, i64 dy) {
  if (dx == 0) return dy > 0 ? 3.0f * kPi / 2.0f : dy < 0 ? kPi / 2.0f : 0.0f;
  if (dy == 0) return 0.0f;
  const f32 alpha = std::atan(std::fabs(static_cast<f32>(dy) / static_cast<f32>(dx)));
  if (dx > 0) return dy < 0 ? alpha : alpha + 3.0f * kPi / 2.0f;
  return dy < 0 ? alpha + kPi / 2.0f : alpha + kPi;
}

struct Area {
  i64 left, top, right, bottom;  // inclusive
  bool Contains(i64 column, i64 row) const { return column >= left && column <= right && row >= top && row <= bottom; }
};

// Step 4: the block sums of the grid. Empty when no pixel of the grid lies
// in the safe area. Pixels visited before the first safe one take the mean
// of the safe pixels of the first cell that has any.
std::optional<Grid> SampleGrid(const CalibrationFrame& f, const Area& safe, i64 X, i64 Y, f32 theta) {
  const f32 sinT = std::sin(theta), cosT = std::cos(theta);
  const f32 sinQ = std::sin(theta - kPi / 2.0f), cosQ = std::cos(theta - kPi / 2.0f);
  Grid G{};
  i64 sum = 0, count = 0;
  struct Pending {
    i32 i, j;
    i64 pixels;
  };
  std::vector<Pending> pending;
  for (i32 i = 0; i < kCellsAlong; ++i) {
    const f32 di = static_cast<f32>(i - 30);
    for (i32 j = 0; j < kCellsAcross; ++j) {
      const f32 dj = static_cast<f32>(j - 10);
      const i64 pr = Y + static_cast<i64>(std::trunc(di * sinT * -4.0f - dj * sinQ * 4.0f));
      const i64 pc = X + static_cast<i64>(std::trunc(dj * cosQ * 4.0f + di * cosT * 4.0f));
      i64 cell = 0, early = 0;
      for (i64 row = pr - 4; row <= pr + 3; ++row) {
        for (i64 column = pc - 4; column <= pc + 3; ++column) {
          if (safe.Contains(column, row)) {
            const i64 v = f.Row(static_cast<u64>(row))[column];
            cell += v;
            sum += v;
            ++count;
          } else if (count == 0) {
            ++early;
          } else {
            cell += sum / count;
          }
        }
      }
      G[i][j] = cell;
      if (early != 0) pending.push_back({i, j, early});
      if (count != 0 && !pending.empty()) {
        for (const Pending& p : pending) G[p.i][p.j] += p.pixels * (sum / count);
        pending.clear();
      }
    }
  }
  if (count == 0) return std::nullopt;
  return G;
}

// Steps 5 to 14: finds the blot in the grid. Gives its offsets (radial, across)
// from the centre in pixels when the spot is accepted.
struct BlotOffset {
  i64 dr, dt;
};

std::optional<BlotOffset> FindBlot(Grid& G, const DustSpotSize& size, i64 dx, i64 dy) {
  // Detrend by the corners.
  const i64 m4 = std::max({G[0][0], G[60][0], G[0][20], G[60][20]});
  const i64 g1 = G[0][0] - m4, g2 = G[60][0] - m4, g3 = G[0][20] - m4, g4 = G[60][20] - m4;
  i64 M = 0;
  for (i64 i = 0; i < kCellsAlong; ++i)
    for (i64 j = 0; j < kCellsAcross; ++j) {
      G[i][j] -= (((21 - j) * g1 + j * g3) * (61 - i) + ((21 - j) * g2 + j * g4) * i) / 1200;
      M = std::max(M, G[i][j]);
    }
  if (M == 0) return std::nullopt;  // nothing above the trend: no blot to measure against

  // Depth below the brightest cell, against neighbours along and across.
  Grid D{};
  for (i32 i = 1; i <= 59; ++i) {
    const i32 K = std::min({i, 10, 60 - i});
    for (i32 j = 1; j <= 19; ++j)
      D[i][j] = M - std::max({G[i - K][j], G[i + K][j], G[i][j], G[i][std::max(j - 2, 0)], G[i][std::min(j + 2, 20)]});
  }
  for (i32 j = 1; j <= 19; ++j) {
    D[0][j] = std::max(D[1][j], D[2][j]);
    D[60][j] = std::max(D[59][j], D[58][j]);
  }
  for (i32 i = 0; i < kCellsAlong; ++i) {
    D[i][0] = std::max(D[i][1], D[i][2]);
    D[i][20] = std::max(D[i][19], D[i][18]);
  }
  for (i32 i = 0; i < kCellsAlong; ++i) {
    const std::array<i64, kCellsAcross> before = D[i];
    for (i32 j = 2; j <= 18; ++j) D[i][j] = Median5({before[j - 2], before[j - 1], before[j], before[j + 1], before[j + 2]});
  }
  Grid F = D;
  for (i32 i = 1; i <= 59; ++i)
    for (i32 j = 1; j <= 19; ++j)
      F[i][j] = (3 * D[i][j] + D[i - 1][j - 1] + D[i - 1][j + 1] + D[i + 1][j - 1] + D[i + 1][j + 1]) / 7;

  // Keys: the relative level of each cell, weighted towards the grid's middle.
  struct Key {
    i64 key;
    i32 i, j;
  };
  std::vector<Key> keys;
  keys.reserve(kCells);
  for (i32 i = 0; i < kCellsAlong; ++i)
    for (i32 j = 0; j < kCellsAcross; ++j) {
      const i64 p = ((F[i][j] + G[i][j]) * 100) / M - 100;
      const i64 w = (((p * (61 - std::abs(i - 30))) / 61) * (21 - std::abs(j - 10))) / 21;
      keys.push_back({(100 + w) * 10000 + 100 * i + j, i, j});
    }
  // The cell part makes every key unique.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.key < b.key; });
  std::array<i64, kCells> A;
  for (i32 n = 0; n < kCells; ++n) A[n] = keys[n].key / 10000;

  // The core: the darkest cells that share the lowest level.
  i64 g = 0, si = 0, sj = 0;
  while (g < 10 && A[g] == A[0]) {
    si += keys[g].i;
    sj += keys[g].j;
    ++g;
  }
  const i64 mi = (si + g / 2) / g;
  const i64 mj = (sj + g / 2) / g;
  std::array<i64, kCells> B;
  for (i32 n = 0; n < kCells; ++n) {
    const i64 a = keys[n].i - mi, b = keys[n].j - mj;
    B[n] = static_cast<i64>(std::trunc(std::sqrt(static_cast<f32>(a * a + b * b))));
  }

  // The run of dark cells that stay close to the core.
  i64 rmax = size.value >> 9;
  if (rmax < 6) rmax = 5;
  if (rmax > 12) rmax = 12;
  i64 L = 0;
  while (L < kCells - 1 && std::abs(B[L] - B[L + 1]) <= 4 && B[L] <= rmax) ++L;
  const i64 last = L < kCells - 1 ? L : L - 1;
  i64 u = 0;
  for (i64 n = 0; n <= last; ++n) u += A[n + 1] <= A[n] + 1;
  i64 Q = 0;
  for (i32 n = 0; n < kCells - 1; ++n) Q += A[n] > 97;

  const i64 dr = 4 * mi - 120;
  const i64 dt = 4 * mj - 40;
  const f32 Dc = std::sqrt(static_cast<f32>(dx * dx + dy * dy));
  const i64 side = 2 * i64{size.radius};
  const bool accepted = (4 * u > 2 * L || A[10] > 98) && L >= 3 && L < side * side / 3 + 6 && Q > 500 &&
                        (L == 3 ? A[L] > 84 : A[L] > 92) && A[kCells - 1] < 103 &&
                        std::abs(dr) < 15 - static_cast<i64>(std::trunc(Dc * -0.01f));
  if (!accepted) return std::nullopt;
  return BlotOffset{dr, dt};
}

// Step 15: the blot's offset turned from the grid's axes into rows and columns.
void MoveToBlot(const BlotOffset& blot, f32 thetaDeg, i64& rows, i64& columns) {
  const i64 dr = blot.dr, dt = blot.dt;
  f32 phi = 0.0f;
  if (dr != 0) {
    const f32 beta = std::atan(static_cast<f32>(std::abs(dt)) / static_cast<f32>(std::abs(dr))) * 180.0f / kPi;
    if (dr > 0) {
      phi = dt > 0 ? 360.0f - beta : dt < 0 ? beta : 0.0f;
    } else {
      phi = dt > 0 ? 180.0f + beta : dt < 0 ? 180.0f - beta : 180.0f;
    }
  } else {
    phi = dt > 0 ? 270.0f : dt < 0 ? 90.0f : 0.0f;
  }
  phi += thetaDeg;
  if (phi < 0.0f) {
    phi += 360.0f;
  } else if (phi >= 360.0f) {
    phi -= 360.0f;
  }
  const f32 n = std::trunc(std::sqrt(static_cast<f32>(dr * dr + dt * dt)));
  const f32 rad = phi * kPi / 180.0f;
  rows = static_cast<i64>(std::trunc(-n * std::sin(rad)));
  columns = static_cast<i64>(std::trunc(n * std::cos(rad)));
}

// Step 16: the centre box must be darker than the second brightest of five.
struct Boxes {
  std::array<i64, 5> sorted;
  i64 centre;
};

Boxes MeasureBoxes(const SpotPixels& p, i64 R) {
  const i64 h = R / 2;
  const std::array<std::array<i64, 2>, 5> centres = {{{-3 * h, 0}, {0, -3 * h}, {0, 0}, {0, 3 * h}, {3 * h, 0}}};
  Boxes out{};
  for (u32 b = 0; b < 5; ++b) {
    i64 sum = 0;
    for (i64 r = -h; r < h; ++r)
      for (i64 c = -h; c < h; ++c) sum += p.P(centres[b][0] + r, centres[b][1] + c);
    out.sorted[b] = sum / (h * h);
  }
  out.centre = out.sorted[2];
  std::sort(out.sorted.begin(), out.sorted.end());
  return out;
}

i64 DiskDistance(i64 r, i64 c) { return static_cast<i64>(std::trunc(std::sqrt(static_cast<f32>(r * r + c * c)))); }

struct HealParameters {
  i64 R, k, t;
  i64 e;        // detail kept by the blend
  i64 feather;  // F'
};

// Steps 18 and 19: the two healing passes over the disk around p.
void HealSpot(const SpotPixels& p, const HealParameters& hp) {
  const i64 R = hp.R, k = hp.k, t = hp.t, e = hp.e, Fp = hp.feather;
  std::array<i64, 4> ref{};
  i64 texture = 0;
  for (i64 q = 0; q < 4; ++q) {
    const i64 pc = q & 1, pr = q >> 1;
    std::array<i64, 8> z = {p.P(pr - R, pc),     p.P(pr - t, pc + t), p.P(pr, pc + R),     p.P(pr + t, pc + t),
                            p.P(pr + R, pc),     p.P(pr + t, pc - t), p.P(pr, pc - R),     p.P(pr - t, pc - t)};
    std::sort(z.begin(), z.end());
    ref[q] = (z[3] + z[4]) / 2;
    if (q == 3) texture = (z[6] - z[1]) / (z[1] + 1);
  }

  const i64 side = 2 * R;
  std::vector<i32> diff(static_cast<u64>(side * side));
  std::vector<i32> before(diff.size());
  auto at = [&](i64 r, i64 c) -> i32& { return diff[static_cast<u64>((r + R) * side + (c + R))]; };

  for (int pass = 0; pass < 2; ++pass) {
    // a. Blend each disk pixel with the median of its surroundings.
    for (i64 c = -R; c < R; ++c) {
      for (i64 r = -R; r < R; ++r) {
        const i64 dist = DiskDistance(r, c);
        if (dist >= R) {
          at(r, c) = 0;
          continue;
        }
        u16& pixel = p.P(r, c);
        const i64 P = pixel;
        std::array<i64, 6> z;
        if (pass == 0) {
          z = {p.P(r - k - 2 * (c / 2), c), p.P(r, c + k + 2 * (r / 2)), p.P(r + k + 2 * (c / 2), c),
               p.P(r, c - k - 2 * (r / 2)), P, texture < 10 ? ref[(std::abs(c) % 2) + 2 * (std::abs(r) % 2)] : P};
        } else {
          z = {p.P(r - k, c), p.P(r, c + k), p.P(r + k, c), p.P(r, c - k), P, P};
        }
        std::sort(z.begin(), z.end());
        const i64 m = (z[2] + z[3]) / 2;
        const i64 f = std::min(R - dist, Fp);
        i64 v = ((Fp - f + e) * P + f * m) / (e + Fp);
        v = std::max(std::min<i64>(v, 65535), (9 * P) / 10);
        at(r, c) = static_cast<i32>(P - v);
        pixel = static_cast<u16>(v);
      }
    }
    // b. Keep only the fine detail of what the blend took away.
    before = diff;
    for (u64 n = 2; n + 2 < diff.size(); ++n) diff[n] = before[n] - (before[n - 2] + before[n] + before[n + 2] + 1) / 3;
    // c. The bound of what is added back.
    i64 sum1 = 0, cnt1 = 1;
    for (i32 d : diff)
      if (d > 0) sum1 += d, ++cnt1;
    const i64 limit = (3 * sum1) / cnt1;
    i64 sum2 = 0, cnt2 = 1;
    for (i32 d : diff)
      if (d > 0 && d < limit) sum2 += d, ++cnt2;
    const i64 T = std::max<i64>((3 * sum2) / cnt2, 10);
    // d. Smooth the rim.
    for (i64 c = R - 1; c >= -R + 1; --c) {
      for (i64 r = -R; r < R; ++r) {
        const i64 dist = DiskDistance(r, c);
        if (dist >= R) continue;
        u16& pixel = p.P(r, c);
        const i64 P = pixel;
        const i64 m = (3 * P + p.P(r - 2, c) + p.P(r + 2, c) + p.P(r, c - 2) + p.P(r, c + 2)) / 7;
        pixel = static_cast<u16>(((R - dist) * std::max(P, m) + dist * P) / R);
      }
    }
    // e. Colour ratios from the sites of the same parity around.
    for (i64 c = -R; c < R; ++c) {
      for (i64 r = -R; r < R; ++r) {
        if (DiskDistance(r, c) >= R || std::abs(r) % 2 != std::abs(c) % 2) continue;
        auto ratio = [&](u32 scale, u32 v, u32 a, u32 b) { return scale * v / (a + b + 1); };
        const u32 n = p.P(r - 1, c), s = p.P(r + 1, c), w = p.P(r, c - 1), ea = p.P(r, c + 1);
        std::array<u32, 5> ratios = {
            ratio(10000, p.P(r - 2, c), p.P(r - 2, c - 1), p.P(r - 2, c + 1)),
            ratio(10000, p.P(r, c - 2), p.P(r - 1, c - 2), p.P(r + 1, c - 2)),
            ratio(10000, p.P(r, c + 2), p.P(r - 1, c + 2), p.P(r + 1, c + 2)),
            ratio(10000, p.P(r + 2, c), p.P(r + 2, c - 1), p.P(r + 2, c + 1)),
            20000u * p.P(r, c) / (n + s + w + ea + 1),
        };
        std::sort(ratios.begin(), ratios.end());
        // Very dark neighbours make the product pass 32 bits: it is taken in 64.
        const u64 N4 = u64{n} + s + w + ea;
        p.P(r, c) = static_cast<u16>(std::min<u64>(N4 * ratios[2] / 20000, 65535));
      }
    }
    // f. Add back the bounded detail.
    for (i64 r = -R; r < R; ++r)
      for (i64 c = -R; c < R; ++c) {
        if (DiskDistance(r, c) >= R) continue;
        u16& pixel = p.P(r, c);
        const i64 v = i64{pixel} + std::clamp<i64>(at(r, c), -T, T);
        pixel = static_cast<u16>(std::clamp<i64>(v, 0, 65535));
      }
  }
}

}  // namespace

DustSpotSize SpotSize(u16 value) {
  DustSpotSize s;
  s.value = value < 256 ? u32{value} * 256 : value;
  s.strength = s.value >> 8;
  s.radius = 4 + 2 * ((static_cast<i32>(s.strength) + 3) / 4);
  s.reach = 2 * ((3 * s.radius) / 4);
  s.diagonal = 2 * ((3 * s.radius) / 8);
  return s;
}

i32 FNumberIndex(f64 fNumber) {
  const f64 a = std::trunc(fNumber + 0.4);
  if (!(a > 0)) return 0;  // negative, or not a number
  return a >= 13 ? 13 : static_cast<i32>(a);
}

f32 FocalLengthShiftFactor(i64 focalLength) {
  switch (focalLength) {
    case 35: return 7.0f;
    case 80: return 1.8f;
    case 120: return -4.7f;
    case 150: return -7.2f;
    case 210: return -5.0f;
    case 300: return -7.2f;
    default: break;
  }
  if (focalLength >= 75 && focalLength <= 150)
    return -1.4f - (static_cast<f32>(focalLength - 75) * 5.8f) / 75.0f;
  return 0.0f;
}

f32 DustShiftFactor(std::string_view lensName, f64 fNumber, f64 focalLength) {
  if (FNumberIndex(fNumber) < 1) return 0.0f;
  if (lensName.size() >= 3) {
    for (const DustShiftRow& row : kDustShiftLenses)
      if (row.lens.starts_with(lensName)) return row.factor;
    return 0.0f;
  }
  const f64 whole = std::trunc(focalLength + 0.1);
  // A focal length that is no number or far out of range has no factor.
  if (!(whole > -1e6 && whole < 1e6)) return 0.0f;
  return FocalLengthShiftFactor(static_cast<i64>(whole));
}

DustSearchStart SearchStart(u16 x, u16 y, f32 factor, i64 cx, i64 cy, u32 left, u32 top) {
  auto shift = [factor](u16 v, i64 centre) {
    const f32 moved = (static_cast<f32>(i64{v} - centre) * factor * 0.5f) / 1000.0f;
    return static_cast<u16>(v + static_cast<i64>(std::trunc(moved)));
  };
  auto align = [](u16 v, u32 origin) {
    const u16 o = static_cast<u16>(origin);
    return static_cast<u16>(o + (static_cast<u16>(v - o) & 0xFFFE));
  };
  return {align(shift(x, cx), left), align(shift(y, cy), top)};
}

StepOutcome AdaptiveSpotFix(CStaticCalibration& calibration, POBitmapImageRep* frame) {
  const CCalibrationData* data = calibration.Calibration();
  if (!data || data->dustSpots.empty()) return StepOutcome::kSkipped;
  const std::optional<CalibrationFrame> view = frame ? CalibrationFrame::From(*frame) : std::nullopt;
  if (!view || view->width == 0 || view->height == 0) return StepOutcome::kSkipped;
  const CalibrationFrame& f = *view;

  f64 fNumber = 0, focalLength = 0;
  std::string lens;
  if (const CRawImageRep* rep = calibration.Rep()) {
    lens = rep->GetLensName();
    rep->GetFNumber(fNumber);
    rep->GetFocalLength(focalLength);
  }
  const f32 factor = DustShiftFactor(lens, fNumber, focalLength);
  i32 a = FNumberIndex(fNumber);
  if (a < 1) a = 13;

  const i64 left = f.left, top = f.top, W = f.width, H = f.height;
  const i64 cx = left + W / 2, cy = top + H / 2;
  const Area safe{left + kSafeMargin, top + kSafeMargin, left + W - 1 - kSafeMargin, top + H - 1 - kSafeMargin};
  const Area active{left, top, left + W - 1, top + H - 1};

  const std::vector<DefectEntry> spots(data->dustSpots.begin(),
                                       data->dustSpots.begin() + static_cast<std::ptrdiff_t>(
                                                                     std::min<u64>(data->dustSpots.size(), kMaxDustSpots)));
  for (const DefectEntry& spot : spots) {
    const DustSpotSize size = SpotSize(spot.value);
    const DustSearchStart start = SearchStart(spot.x, spot.y, factor, cx, cy, f.left, f.top);
    const i64 X = start.x, Y = start.y;
    const i64 dx = X - cx, dy = Y - cy;
    const f32 theta = DirectionAngle(dx, dy);
    const f32 thetaDeg = theta * 180.0f / kPi;

    std::optional<Grid> grid = SampleGrid(f, safe, X, Y, theta);
    if (!grid) continue;
    const std::optional<BlotOffset> blot = FindBlot(*grid, size, dx, dy);
    if (!blot) continue;
    i64 rows = 0, columns = 0;
    MoveToBlot(*blot, thetaDeg, rows, columns);
    const i64 column = X + columns, row = Y + rows;

    // The farthest any read or write of the box test and the healing goes:
    // the first pass's samples lie up to k + 2 (R - 1) from the centre.
    const i64 R = size.radius, k = size.reach;
    const i64 reach = 2 * R - 2 + k;
    if (!active.Contains(column - reach, row - reach) || !active.Contains(column + reach, row + reach)) continue;

    const SpotPixels p{f, column, row};
    const Boxes boxes = MeasureBoxes(p, R);
    if (!((97 * boxes.centre) / 100 < boxes.sorted[3])) continue;

    const std::array<i64, 5>& b = boxes.sorted;
    const i64 e = std::clamp<i64>(((b[4] - b[1]) * 5) / (b[2] + 1) - 1, 0, 3);
    const i64 feather = ((a - 4) * std::min<i64>(R / 3, 8) + (13 - a) * k) / 9;
    HealSpot(p, {R, k, size.diagonal, e, feather});
  }
  return StepOutcome::kApplied;
}

}  // namespace Vm::IC
