// Defect-pixel repair (FixSpots): replaces the calibration data's point
// defects with values estimated from their neighbours, in place.
//
// Lists of fewer than 65536 defects are repaired in two passes: the first
// takes a robust value from the nearest good neighbours of the same colour
// (a repaired pixel counts as good from then on), the second refines it from
// the ratios of the pixel's neighbours to theirs. Longer lists are repaired
// in one pass from neighbours that are not defects at all. Defects are
// visited in a scattered order so that a cluster is not repaired from one
// end to the other.
//
// Like every calibration step, the repair keeps to the active area: the
// pixels around it are not black-clamped or gain-corrected and would make
// poor neighbours. The defect coordinates come from the raw file and are
// often outside the area (column runs reach row 65535): such defects are
// passed over, and no estimate reads a pixel outside the area.
#include "capture/DefectPixels.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <span>

#include "capture/CalibrationFrame.h"
#include "capture/StaticCalibration.h"

namespace Vm::IC {

void ScatteredOrder(u32 n, std::vector<u32>& order) {
  u32 bits = 0;
  while ((u64{1} << bits) < n) ++bits;
  const u32 size = u32{1} << bits;
  order.resize(size);
  order[0] = 0;
  for (u32 p = 1; p < size; ++p) {
    u32 reversed = 0;
    for (u32 b = 0, v = p - 1; b < bits; ++b, v >>= 1) reversed = (reversed << 1) | (v & 1);
    order[p] = 1 + reversed;
  }
  // The entries of n and more are replaced from the end. Every position
  // below n that holds such an entry is matched by a smaller one at or
  // above n, so the walk from the end never reaches below n. Only the first
  // n entries are used; the rest of the array is left as it is.
  u32 taken = 0;
  for (u32 q = 0; q < n; ++q)
    while (order[q] >= n) order[q] = order[size - ++taken];
}

simple32set::simple32set(const u32* keys, i32 count) {
  for (i32 i = 0; i < count; ++i) Insert(keys[i]);
}

void simple32set::Insert(u32 key) {
  std::vector<u32>& bucket = buckets_[Bucket(key)];
  if (bucket.capacity() == 0) {
    try {
      bucket.reserve(16);
    } catch (const std::bad_alloc&) {
      throw kSetOutOfMemoryText;
    }
  } else if (bucket.size() == bucket.capacity()) {
    try {
      bucket.reserve(2 * bucket.capacity());
    } catch (const std::bad_alloc&) {
      throw kSetReallocFailedText;
    }
  }
  bucket.push_back(key);
}

bool simple32set::Contains(u32 key) const {
  const std::vector<u32>& bucket = buckets_[Bucket(key)];
  return std::find(bucket.begin(), bucket.end(), key) != bucket.end();
}

void simple32set::Remove(u32 key) {
  std::vector<u32>& bucket = buckets_[Bucket(key)];
  for (size_t i = 0; i < bucket.size();) {
    if (bucket[i] != key) {
      ++i;
      continue;
    }
    bucket[i] = bucket.back();
    bucket.pop_back();
  }
  if (bucket.empty()) std::vector<u32>().swap(bucket);
}

namespace {

struct Offset {
  i32 dx, dy;
};

// Three rings of 4, 4 and 8 neighbours: the nearest of the same colour, and
// for the green sites the diagonal ones first.
constexpr std::array<std::span<const Offset>, 3> Rings(const std::array<Offset, 16>& t) {
  return {std::span<const Offset>(t.data(), 4), std::span<const Offset>(t.data() + 4, 4),
          std::span<const Offset>(t.data() + 8, 8)};
}
// clang-format off
constexpr std::array<Offset, 16> kSameColour = {{
    {0, -2}, {-2, 0}, {2, 0}, {0, 2},
    {-2, -2}, {2, -2}, {-2, 2}, {2, 2},
    {0, -4}, {-4, -2}, {4, -2}, {-4, 0}, {4, 0}, {-4, 2}, {4, 2}, {0, 4}}};
constexpr std::array<Offset, 16> kDiagonal = {{
    {-1, -1}, {1, -1}, {-1, 1}, {1, 1},
    {0, -2}, {-2, 0}, {2, 0}, {0, 2},
    {-1, -3}, {1, -3}, {-3, -1}, {3, -1}, {-3, 1}, {3, 1}, {-1, 3}, {1, 3}}};
// clang-format on

// Coordinates are sensor positions taken as signed 64-bit numbers, so that
// offsets from a position near 0 or near 65535 neither wrap nor carry.
struct Site {
  i64 X, Y;
};

Site Unpack(u32 packed) { return {packed >> 16, packed & 0xFFFF}; }

// The packed form of a position, or nothing for one no defect can have.
std::optional<u32> Pack(i64 X, i64 Y) {
  if (X < 0 || Y < 0 || X > 0xFFFF || Y > 0xFFFF) return std::nullopt;
  return static_cast<u32>((X << 16) | Y);
}

class Pixels {
 public:
  explicit Pixels(const CalibrationFrame& f) : f_(f), left_(f.left), top_(f.top), width_(f.width), height_(f.height) {}

  // The active area as far as it is in memory, which lies inside the frame.
  bool InArea(i64 X, i64 Y) const { return X >= left_ && Y >= top_ && X < left_ + width_ && Y < top_ + height_; }
  // Whether every pixel within reach of the site is in the area.
  bool InArea(Site s, i64 reach) const { return InArea(s.X - reach, s.Y - reach) && InArea(s.X + reach, s.Y + reach); }
  // The caller keeps (X, Y) in the area.
  u16& operator()(i64 X, i64 Y) const { return f_.Row(static_cast<u64>(Y))[static_cast<u64>(X)]; }

  // Active coordinates.
  i64 x(Site s) const { return s.X - left_; }
  i64 y(Site s) const { return s.Y - top_; }
  bool Odd(Site s) const { return ((x(s) + y(s)) & 1) != 0; }
  i64 left() const { return left_; }
  i64 top() const { return top_; }
  i64 width() const { return width_; }
  i64 height() const { return height_; }

 private:
  const CalibrationFrame& f_;
  i64 left_, top_, width_, height_;
};

// At most 1 from the rings (fewer than 2 end them), 4 at distance 6 and 4 at
// distance 12; or 16 from the rings alone.
struct Candidates {
  std::array<i64, 16> v{};
  u32 n = 0;
  void Add(i64 value) { v[n++] = value; }
  std::span<i64> Sorted() {
    std::sort(v.begin(), v.begin() + n);
    return {v.data(), n};
  }
};

u16 Clamp16(i64 v) { return static_cast<u16>(std::clamp<i64>(v, 0, 65535)); }

// First pass of the two-pass method: the nearest neighbours of the site's
// colour that are no longer in the set of defects; near the active area's
// border, where the rings do not fit, the same-colour diagonals at distance
// 6 and 12 inside it. For a site in the area every read stays in it.
void RepairFromGoodNeighbours(const Pixels& p, Site s, const simple32set& defects) {
  Candidates c;
  const i64 x = p.x(s), y = p.y(s), W = p.width(), H = p.height();
  if (x >= 4 && x < W - 4 && y >= 4 && y < H - 4) {
    for (std::span<const Offset> ring : Rings(p.Odd(s) ? kDiagonal : kSameColour)) {
      for (const Offset o : ring) {
        const i64 X = s.X + o.dx, Y = s.Y + o.dy;
        const std::optional<u32> key = Pack(X, Y);
        if (!key || !defects.Contains(*key)) c.Add(p(X, Y));
      }
      if (c.n >= 2) break;
    }
  }
  const i64 X = s.X, Y = s.Y, L = p.left(), T = p.top();
  if (c.n < 2) {
    if (Y > T + 5) {
      if (X > L + 5) c.Add(p(X - 6, Y - 6));
      if (X < L + W - 6) c.Add(p(X + 6, Y - 6));
    }
    if (Y < T + H - 6) {
      if (X > L + 5) c.Add(p(X - 6, Y + 6));
      if (X < L + W - 6) c.Add(p(X + 6, Y + 6));
    }
    if (c.n < 4 && Y > T + 11) {
      if (X > L + 11) c.Add(p(X - 12, Y - 12));
      if (X < L + W - 12) c.Add(p(X + 12, Y - 12));
    }
    if (c.n < 4 && Y < T + H - 12) {
      if (X > L + 11) c.Add(p(X - 12, Y + 12));
      if (X < L + W - 12) c.Add(p(X + 12, Y + 12));
    }
  }
  // Nothing to go by (an active area a dozen pixels across): the pixel stays.
  if (c.n == 0) return;
  const std::span<i64> v = c.Sorted();
  const i64 value = v.size() >= 4 ? (v[1] + v[2]) / 2 : v.size() == 3 ? v[1] : v[0];
  p(X, Y) = Clamp16(value);
}

// One estimate of the second pass: the defect's two neighbours along one
// axis, scaled by how the same-colour diagonal pixels compare with their own
// neighbours along that axis (the middle two of the four ratios, in 1/1024).
i64 RatioEstimate(const Pixels& p, Site s, i64 ax, i64 ay) {
  std::array<i64, 4> r{};
  const Offset corners[4] = {{-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
  for (int i = 0; i < 4; ++i) {
    const i64 u = s.X + corners[i].dx, v = s.Y + corners[i].dy;
    r[i] = std::max<i64>(p(u, v), 10) * 1024 / std::max<i64>(i64{p(u - ax, v - ay)} + p(u + ax, v + ay), 10);
  }
  std::sort(r.begin(), r.end());
  const i64 around = std::max<i64>(i64{p(s.X - ax, s.Y - ay)} + p(s.X + ax, s.Y + ay), 10);
  return std::clamp<i64>((r[1] + r[2]) * around / 2048, 20, 65535);
}

void RefineFromRatios(const Pixels& p, Site s) {
  const i64 vertical = RatioEstimate(p, s, 0, 1);
  p(s.X, s.Y) = static_cast<u16>(p.Odd(s) ? (vertical + RatioEstimate(p, s, 1, 0)) / 2 : vertical);
}

StepOutcome RepairTwoPass(const Pixels& p, std::span<const DefectEntry> list) {
  const u32 n = static_cast<u32>(list.size());
  std::vector<u32> order, packed;
  std::vector<u64> keys;
  try {
    ScatteredOrder(n, order);
  } catch (const std::bad_alloc&) {
    std::fputs(kSpotFixOrderAllocText, stdout);
    return StepOutcome::kUnavailable;
  }
  try {
    packed.resize(n);
  } catch (const std::bad_alloc&) {
    std::fputs(kSpotFixPackedAllocText, stdout);
    return StepOutcome::kUnavailable;
  }
  try {
    keys.resize(n);
  } catch (const std::bad_alloc&) {
    std::fputs(kSpotFixKeysAllocText, stdout);
    return StepOutcome::kUnavailable;
  }
  // By column, then row (then value, which keeps duplicates apart).
  for (u32 i = 0; i < n; ++i) keys[i] = (u64{list[i].x} << 32) | (u64{list[i].y} << 16) | list[i].value;
  std::sort(keys.begin(), keys.end());
  for (u32 i = 0; i < n; ++i) packed[i] = static_cast<u32>(keys[i] >> 16);

  // Neighbours are looked up only inside the active area, so the set needs
  // only the defects there: the many outside it would only lengthen its
  // buckets.
  std::optional<simple32set> defects;
  try {
    std::vector<u32> inArea;
    inArea.reserve(n);
    for (u32 d : packed)
      if (const Site s = Unpack(d); p.InArea(s.X, s.Y)) inArea.push_back(d);
    defects.emplace(inArea.data(), static_cast<i32>(inArea.size()));
  } catch (const std::bad_alloc&) {
    std::fputs(kSetOutOfMemoryText, stdout);
    return StepOutcome::kUnavailable;
  } catch (const char* text) {
    // Thrown by the set; the frame is still untouched.
    std::fputs(text, stdout);
    return StepOutcome::kUnavailable;
  }

  for (u32 k = 0; k < n; ++k) {
    const u32 d = packed[order[k]];
    const Site s = Unpack(d);
    if (!p.InArea(s.X, s.Y)) continue;
    RepairFromGoodNeighbours(p, s, *defects);
    defects->Remove(d);
  }
  // The second pass reads up to 3 pixels away: defects closer than that to
  // the area's edge keep the first pass's value.
  for (u32 k = 0; k < n; ++k) {
    const Site s = Unpack(packed[order[k]]);
    if (p.InArea(s, 3)) RefineFromRatios(p, s);
  }
  return StepOutcome::kApplied;
}

// Which pixels of the active area (as far as packed coordinates reach) a
// list names, one bit each: a long list's neighbours are looked up at once
// instead of searched for among up to a million defects, which made lists
// of column runs cost seconds.
class DefectMap {
 public:
  DefectMap(const Pixels& p, std::span<const u32> packed)
      : left_(p.left()), top_(p.top()),
        width_(std::clamp<i64>(i64{0xFFFF} + 1 - p.left(), 0, p.width())),
        height_(std::clamp<i64>(i64{0xFFFF} + 1 - p.top(), 0, p.height())),
        bits_((static_cast<u64>(width_) * static_cast<u64>(height_) + 63) / 64, 0) {
    for (const u32 d : packed) {
      const Site s = Unpack(d);
      if (Covers(s.X, s.Y)) {
        const u64 i = Index(s.X, s.Y);
        bits_[i / 64] |= u64{1} << (i % 64);
      }
    }
  }

  // The caller keeps (X, Y) in the active area.
  bool Contains(i64 X, i64 Y) const {
    if (!Covers(X, Y)) return false;
    const u64 i = Index(X, Y);
    return (bits_[i / 64] >> (i % 64)) & 1;
  }

 private:
  bool Covers(i64 X, i64 Y) const { return X >= left_ && Y >= top_ && X - left_ < width_ && Y - top_ < height_; }
  u64 Index(i64 X, i64 Y) const { return static_cast<u64>(Y - top_) * static_cast<u64>(width_) + (X - left_); }

  i64 left_, top_, width_, height_;
  std::vector<u64> bits_;
};

// One pass for long lists: same-colour neighbours that are not in the list
// (repaired or not), the middle three of them, or their mean when they lie
// close together.
StepOutcome RepairOnePass(const Pixels& p, std::span<const DefectEntry> list) {
  const u32 n = static_cast<u32>(list.size());
  std::vector<u32> order, packed;
  std::optional<DefectMap> defects;
  try {
    ScatteredOrder(n, order);
    packed.resize(n);
    for (u32 i = 0; i < n; ++i) packed[i] = (u32{list[i].x} << 16) | list[i].y;
    std::sort(packed.begin(), packed.end());
    defects.emplace(p, packed);
  } catch (const std::bad_alloc&) {
    std::fputs(kSpotFixOrderAllocText, stdout);
    return StepOutcome::kUnavailable;
  }

  const i64 L = p.left(), T = p.top(), W = p.width(), H = p.height();
  for (u32 k = 0; k < n; ++k) {
    const Site s = Unpack(packed[order[k]]);
    const i64 y = p.y(s);
    if (y <= 0 || y >= H - 1 || !p.InArea(s.X, s.Y)) continue;
    Candidates c;
    for (std::span<const Offset> ring : Rings(kSameColour)) {
      for (const Offset o : ring) {
        const i64 X = s.X + o.dx, Y = s.Y + o.dy;
        // A neighbour outside the area is no candidate.
        if (!p.InArea(X, Y)) continue;
        if (!defects->Contains(X, Y)) c.Add(p(X, Y));
      }
      if (c.n >= 4) break;
    }
    if (c.n == 0) {
      for (const Offset o : {Offset{-6, -6}, Offset{6, 6}, Offset{6, -6}, Offset{-6, 6}})
        c.Add(p(std::clamp<i64>(s.X + o.dx, L, L + W - 1), std::clamp<i64>(s.Y + o.dy, T, T + H - 1)));
    }
    const std::span<i64> v = c.Sorted();
    const i64 count = static_cast<i64>(v.size());
    const i64 m = count / 2, lo = std::max<i64>(m - 1, 0), hi = std::min<i64>(m + 1, count - 1);
    const i64 a = (v[m] + v[lo] + v[hi]) / 3;
    i64 value = a;
    if (v[count - 1] - v[0] < a / 10) {
      i64 sum = 0;
      for (i64 e : v) sum += e;
      value = sum / count;
    }
    p(s.X, s.Y) = Clamp16(value);
  }
  return StepOutcome::kApplied;
}

}  // namespace

StepOutcome FixSpots(CStaticCalibration& calibration, POBitmapImageRep* frame) {
  const CCalibrationData* data = calibration.Calibration();
  if (!data || data->pointDefects.empty()) return StepOutcome::kSkipped;
  const std::optional<CalibrationFrame> view = frame ? CalibrationFrame::From(*frame) : std::nullopt;
  if (!view || view->width == 0 || view->height == 0) return StepOutcome::kSkipped;

  std::span<const DefectEntry> list = data->pointDefects;
  if (list.size() > kMaxSpotFixDefects) {
    std::fputs(kTooManyDefectsText, stdout);
    list = list.first(kMaxSpotFixDefects);
  }
  const Pixels p(*view);
  return list.size() < kOnePassSpotFixDefects ? RepairTwoPass(p, list) : RepairOnePass(p, list);
}

}  // namespace Vm::IC
