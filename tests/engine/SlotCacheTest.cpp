#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "engine/SlotCache.h"
#include "foundation/ThreadPool.h"

namespace Vm::IC {
namespace {

constexpr u64 kMiB = 1 << 20;
constexpr u32 kStyleTableBytes = 1572864;  // 64^3 nodes of 6 bytes

LutDescriptor Request(u32 byteSize, u32 gridMax = 63) {
  return LutDescriptor{nullptr, byteSize, gridMax, gridMax, gridMax};
}

// A table cache over its own memory.
struct TableCache {
  explicit TableCache(u64 capacity) : memory(capacity), cache(memory.data(), capacity) {}
  std::vector<u8> memory;
  StyleTableCache cache;
};

TEST(SlotCache, EvictsTheKeyUsedLeastRecently) {
  TableCache t(8 * kMiB);  // 5 slots of 1,572,864 bytes
  std::vector<u8*> items;
  for (u32 key = 1; key <= 5; ++key) {
    LutDescriptor found;
    t.cache.Lookup(key, found);
    ASSERT_EQ(found.table, nullptr);
    items.push_back(t.cache.Allocate(key, Request(kStyleTableBytes)));
    ASSERT_NE(items.back(), nullptr) << key;
    EXPECT_EQ(items.back(), t.memory.data() + (key - 1) * u64{kStyleTableBytes});
  }
  EXPECT_EQ(t.cache.GetFreeSlotCount(), 0u);

  // Key 1 is the oldest but is used again; key 2 is then the least recent.
  LutDescriptor found;
  t.cache.Lookup(1, found);
  EXPECT_EQ(found.table, reinterpret_cast<u16*>(items[0]));
  u8* sixth = t.cache.Allocate(6, Request(kStyleTableBytes));
  EXPECT_EQ(sixth, items[1]);
  EXPECT_EQ(t.cache.Find(2), nullptr);
  for (u32 key : {1u, 3u, 4u, 5u}) EXPECT_EQ(t.cache.Find(key), items[key - 1]) << key;
  EXPECT_EQ(t.cache.GetItemCount(), 5u);

  // Without further use, the next allocation takes the oldest slot, key 3's.
  EXPECT_EQ(t.cache.Allocate(7, Request(kStyleTableBytes)), items[2]);
  EXPECT_EQ(t.cache.Find(3), nullptr);
}

// Each step is a lookup or an allocation; afterwards the clock and the
// resident keys with their slots ("key:slot", by key) are as listed. A key's
// stamp is the clock of its last hit or allocation; a full cache evicts the
// key of the least stamp.
TEST(SlotCache, ScriptedLookupsAndAllocations) {
  constexpr u32 kItem = 48;  // a 2 x 2 x 2 table
  struct Step {
    char op;  // 'L' lookup, 'A' allocation
    u32 key;
    u32 byteSize;  // allocations
    bool hit;      // lookup found the key / allocation gave an item
    u32 clock;
    const char* resident;
  };
  const std::vector<Step> script = {
      {'L', 1, 0, false, 1, ""},
      {'A', 1, kItem, true, 1, "1:0"},          // the first item size lays out 3 slots, clock 0: stamp 0
      {'L', 2, 0, false, 2, "1:0"},
      {'A', 2, kItem, true, 3, "1:0 2:1"},      // stamp 2
      {'A', 3, kItem, true, 4, "1:0 2:1 3:2"},  // stamp 3
      {'L', 1, 0, true, 5, "1:0 2:1 3:2"},      // key 1 stamped 4
      {'L', 9, 0, false, 6, "1:0 2:1 3:2"},     // a miss stamps nothing
      {'A', 4, kItem, true, 7, "1:0 3:2 4:1"},  // evicts 2 (stamp 2); stamp 6
      {'L', 2, 0, false, 8, "1:0 3:2 4:1"},
      {'L', 3, 0, true, 9, "1:0 3:2 4:1"},      // key 3 stamped 8
      {'A', 5, kItem, true, 10, "3:2 4:1 5:0"}, // evicts 1 (stamp 4); stamp 9
      {'A', 5, kItem, true, 11, "3:2 4:1 5:0"}, // a cached key keeps its slot; stamp 10
      {'A', 6, kItem, true, 12, "3:2 5:0 6:1"}, // evicts 4 (stamp 6)
      {'A', 7, 2 * kItem, true, 1, "7:0"},      // a new item size empties the cache: one slot
      {'A', 8, 2 * kItem, true, 2, "8:0"},      // 7's stamp 0 is older than the clock
  };
  std::vector<u8> memory(3 * kItem + kItem / 2);
  StyleTableCache cache(memory.data(), memory.size());
  for (size_t i = 0; i < script.size(); ++i) {
    const Step& step = script[i];
    SCOPED_TRACE(testing::Message() << "step " << i + 1 << ": " << step.op << step.key);
    if (step.op == 'L') {
      LutDescriptor found;
      cache.Lookup(step.key, found);
      EXPECT_EQ(found.table != nullptr, step.hit);
    } else {
      EXPECT_EQ(cache.Allocate(step.key, Request(step.byteSize, 1)) != nullptr, step.hit);
    }
    EXPECT_EQ(cache.GetClock(), step.clock);
    std::string resident;
    for (u32 key = 1; key <= 9; ++key) {
      const u8* item = cache.Find(key);
      if (!item) continue;
      if (!resident.empty()) resident += ' ';
      // Appended one at a time: joining temporaries makes GCC 12 at -O3
      // report a false overlap (-Wrestrict).
      resident += std::to_string(key);
      resident += ':';
      resident += std::to_string((item - memory.data()) / cache.GetItemSize());
    }
    EXPECT_EQ(resident, step.resident);
  }
}

TEST(SlotCache, LaysOutWholeSlotsOnly) {
  struct Case {
    u64 capacity;
    u32 itemSize;
    u64 slots;
  };
  const std::vector<Case> cases = {
      {8 * kMiB, kStyleTableBytes, 5},
      {4 * kMiB, kStyleTableBytes + 2, 2},  // the style library's range and its tables
      {3 * 600 + 599, 600, 3},              // short of a fourth slot by one byte
      {3 * 600, 600, 3},
      {599, 600, 0},
      {4096, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " / " << c.itemSize);
    TableCache t(c.capacity);
    u8* item = t.cache.Allocate(1, Request(c.itemSize));
    EXPECT_EQ(item != nullptr, c.slots > 0);
    EXPECT_EQ(t.cache.GetFreeSlotCount() + (item ? 1 : 0), c.slots);
  }
}

TEST(SlotCache, NewItemSizeEmptiesTheCache) {
  TableCache t(8 * kMiB);
  u8* a = t.cache.Allocate(1, Request(kStyleTableBytes));
  ASSERT_NE(t.cache.Allocate(2, Request(kStyleTableBytes)), nullptr);
  ASSERT_EQ(t.cache.GetItemCount(), 2u);

  // Key 1 again, under another size: the cache starts over at slot 0.
  const u32 smaller = 17 * 17 * 17 * 6;
  EXPECT_EQ(t.cache.Allocate(1, Request(smaller, 16)), a);
  EXPECT_EQ(t.cache.GetItemCount(), 1u);
  EXPECT_EQ(t.cache.Find(2), nullptr);
  EXPECT_EQ(t.cache.GetItemSize(), smaller);
  EXPECT_EQ(t.cache.GetFreeSlotCount(), 8 * kMiB / smaller - 1);
}

TEST(SlotCache, LookupGivesTheDescriptorAndAdvancesTheClockEvenWhenNotFound) {
  TableCache t(8 * kMiB);
  LutDescriptor found{reinterpret_cast<u16*>(t.memory.data()), 1, 2, 3, 4};
  t.cache.Lookup(9, found);
  EXPECT_EQ(found.table, nullptr);
  EXPECT_EQ(found.byteSize, 0u);
  EXPECT_EQ(t.cache.GetClock(), 1u);

  // The first size lays out the slots, which restarts the clock.
  u8* item = t.cache.Allocate(9, LutDescriptor{nullptr, 6 * 4 * 4 * 4, 3, 3, 3});
  EXPECT_EQ(t.cache.GetClock(), 1u);
  t.cache.Lookup(8, found);
  EXPECT_EQ(found.table, nullptr);
  EXPECT_EQ(found.byteSize, 384u);
  EXPECT_EQ(found.maxR, 3u);
  EXPECT_EQ(found.maxB, 3u);
  t.cache.Lookup(9, found);
  EXPECT_EQ(found.table, reinterpret_cast<u16*>(item));
  EXPECT_EQ(t.cache.GetClock(), 3u);
}

TEST(SlotCache, ColorTransformKeysDifferInEveryPart) {
  std::vector<u8> memory(1024);
  ColorTransformCache cache(memory.data(), memory.size());
  const std::vector<ColorTransformKey> keys = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  std::vector<u8*> items;
  for (const ColorTransformKey& k : keys) items.push_back(cache.Allocate(k, LutDescriptor{nullptr, 48, 1, 1, 1}));
  for (size_t i = 0; i < keys.size(); ++i) {
    LutDescriptor found;
    cache.Lookup(keys[i], found);
    EXPECT_EQ(found.table, reinterpret_cast<u16*>(items[i])) << i;
  }
  EXPECT_EQ(cache.GetItemCount(), 4u);
}

TEST(SlotCache, AllocatingACachedKeyAgainKeepsItsOneSlot) {
  TableCache t(4 * 48);
  u8* first = t.cache.Allocate(5, Request(48, 1));
  EXPECT_EQ(t.cache.Allocate(5, Request(48, 1)), first);
  EXPECT_EQ(t.cache.GetFreeSlotCount(), 3u);
  EXPECT_EQ(t.cache.GetItemCount(), 1u);
}

// --- Raw rows -----------------------------------------------------------

struct RowCache {
  RowCache(u64 slots, u64 itemSize) : memory(slots * itemSize), cache(memory.data(), memory.size()) {}
  std::vector<u8> memory;
  RawRowCache cache;
};

TEST(SlotCache, RowSplitsShareOneStampAndEvictWholeEarlierRequests) {
  RowCache r(3, 128);
  std::vector<u32> cached, missing;

  // More new rows than slots: the rest stay missing and uncached, nothing
  // of the same request is evicted.
  r.cache.SplitRows(7, 128, {0, 2, 4, 6, 8}, cached, missing);
  EXPECT_TRUE(cached.empty());
  EXPECT_EQ(missing, (std::vector<u32>{0, 2, 4, 6, 8}));
  for (u32 row : {0u, 2u, 4u}) EXPECT_NE(r.cache.Find(RawRowCache::RowKey(7, row)), nullptr) << row;
  for (u32 row : {6u, 8u}) EXPECT_EQ(r.cache.Find(RawRowCache::RowKey(7, row)), nullptr) << row;
  EXPECT_EQ(r.cache.GetClock(), 1u);

  r.cache.SplitRows(7, 128, {2, 4, 6}, cached, missing);
  EXPECT_EQ(cached, (std::vector<u32>{2, 4}));
  EXPECT_EQ(missing, (std::vector<u32>{6}));
  // Row 6 took row 0's slot: row 0 was the only key left with the old stamp.
  EXPECT_EQ(r.cache.Find(RawRowCache::RowKey(7, 0)), nullptr);
  EXPECT_NE(r.cache.Find(RawRowCache::RowKey(7, 6)), nullptr);

  // Another image's request evicts the whole second request (rows 2, 4, 6)
  // at once, although it needs only one slot.
  r.cache.SplitRows(8, 128, {2}, cached, missing);
  EXPECT_TRUE(cached.empty());
  EXPECT_EQ(missing, (std::vector<u32>{2}));
  EXPECT_NE(r.cache.Find(RawRowCache::RowKey(8, 2)), nullptr);
  for (u32 row : {2u, 4u, 6u}) EXPECT_EQ(r.cache.Find(RawRowCache::RowKey(7, row)), nullptr) << row;
  EXPECT_EQ(r.cache.GetFreeSlotCount(), 2u);

  // A new row size starts over.
  r.cache.SplitRows(8, 64, {2}, cached, missing);
  EXPECT_TRUE(cached.empty());
  EXPECT_EQ(r.cache.GetItemSize(), 64u);
  EXPECT_EQ(r.cache.GetFreeSlotCount(), 5u);
}

TEST(SlotCache, RepeatedRowInOneRequestTakesOneSlot) {
  RowCache r(4, 64);
  std::vector<u32> cached, missing;
  r.cache.SplitRows(1, 64, {4, 4}, cached, missing);
  EXPECT_EQ(r.cache.GetItemCount(), 1u);
  EXPECT_EQ(r.cache.GetFreeSlotCount(), 3u);
}

// A 16-bit frame of 20 x 10 samples with the active area 16 x 8 at (2, 1);
// rows are padded to 32 samples (64 bytes). Guard bytes follow the frame.
struct Frame {
  static constexpr u32 kGuard = 64;
  static constexpr u8 kCanary = 0xA5;
  static constexpr u8 kMarker = 0xF0;
  Frame(u32 fullHeight = 10, u32 activeHeight = 8) {
    rep = POBitmapImageRep(nullptr, 20, fullHeight, 1, 2, 16, activeHeight, 16, 1, false, 0, 0);
    memory.assign(rep.GetByteSize() + kGuard, kCanary);
    rep = POBitmapImageRep(memory.data(), 20, fullHeight, 1, 2, 16, activeHeight, 16, 1, false, 0, 0);
  }
  void Pattern(u32 seed) {
    // Bit 7 clear: never a canary or a marker.
    for (u64 i = 0; i < rep.GetByteSize(); ++i) memory[i] = static_cast<u8>((i * 7 + seed) & 0x7F);
  }
  // Bytes of active row pair r: from line top + r at the active left, two strides.
  u64 PairOffset(u32 r) const { return ((1 + u64{r}) * rep.GetPaddedWidth() + 2) * 2; }
  bool GuardIntact() const {
    for (u64 i = rep.GetByteSize(); i < memory.size(); ++i)
      if (memory[i] != kCanary) return false;
    return true;
  }
  std::vector<u8> memory;
  POBitmapImageRep rep;
};

TEST(SlotCache, TransferRowsCopiesRowPairsBothWays) {
  // On the calling thread and shared out over pools of 3 and 16 workers.
  std::unique_ptr<ThreadPool> pools[] = {nullptr, std::make_unique<ThreadPool>("transfer3-", 3),
                                         std::make_unique<ThreadPool>("transfer16-", 16)};
  for (const auto& pool : pools) {
    SCOPED_TRACE(pool ? pool->GetThreadCount() : 0);
    Frame f;
    ASSERT_EQ(f.rep.GetStride(), 64u);
    const u64 itemSize = 2 * 64;  // the driver's item size for a 20-sample row
    RowCache r(8, itemSize);
    std::vector<u32> cached, missing;
    r.cache.SplitRows(3, itemSize, {0, 2, 6}, cached, missing);
    f.Pattern(1);
    r.cache.TransferRows(3, f.rep, cached, missing, pool.get());
    for (u32 row : {0u, 2u, 6u}) {
      const u8* item = r.cache.Find(RawRowCache::RowKey(3, row));
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(std::memcmp(item, f.memory.data() + f.PairOffset(row), itemSize), 0) << row;
    }

    // The next conversion of the image: the pairs come back from the cache
    // into a frame that now holds other values; the rest of it is left alone.
    f.Pattern(2);
    const std::vector<u8> before = f.memory;
    r.cache.SplitRows(3, itemSize, {0, 2, 4, 6}, cached, missing);
    ASSERT_EQ(cached, (std::vector<u32>{0, 2, 6}));
    r.cache.TransferRows(3, f.rep, cached, {}, pool.get());
    Frame expected;
    expected.Pattern(2);
    Frame first;
    first.Pattern(1);
    for (u32 row : {0u, 2u, 6u}) {
      std::memcpy(expected.memory.data() + expected.PairOffset(row), first.memory.data() + first.PairOffset(row),
                  itemSize);
    }
    EXPECT_EQ(f.memory, expected.memory);
    EXPECT_NE(f.memory, before);
    EXPECT_TRUE(f.GuardIntact());

  }
}

TEST(SlotCache, TransferRowsStaysInsideTheFrameAndTheItem) {
  struct Case {
    const char* what;
    u32 fullHeight;
    u32 row;
    u64 itemSize;
    u64 copied;  // bytes expected in each direction
  };
  const std::vector<Case> cases = {
      // Active area down to the frame's last line: the last pair's window
      // runs 2 samples past the frame.
      {"last pair", 9, 6, 128, 128 - 4},
      // An item smaller than two strides takes only what it holds.
      {"small item", 10, 2, 96, 96},
      // A row beyond the frame is not copied at all.
      {"row outside", 9, 20, 128, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f(c.fullHeight, c.fullHeight - 1);
    // Neighbouring slots carry canaries, so a copy past the item would show.
    RowCache r(3, c.itemSize);
    std::memset(r.memory.data(), Frame::kCanary, r.memory.size());
    std::vector<u32> cached, missing;
    r.cache.SplitRows(1, c.itemSize, {c.row}, cached, missing);
    u8* item = r.cache.Find(RawRowCache::RowKey(1, c.row));
    ASSERT_EQ(item, r.memory.data());
    f.Pattern(9);
    r.cache.TransferRows(1, f.rep, cached, missing);
    u64 written = 0;
    for (u64 i = 0; i < r.memory.size(); ++i) written += r.memory[i] != Frame::kCanary;
    const u64 offset = f.PairOffset(c.row);
    if (c.copied) {
      EXPECT_EQ(std::memcmp(item, f.memory.data() + offset, c.copied), 0);
    }
    EXPECT_EQ(written, c.copied);

    // Back into the frame: nothing past its end is written.
    std::memset(item, Frame::kMarker, c.itemSize);
    r.cache.SplitRows(1, c.itemSize, {c.row}, cached, missing);
    ASSERT_EQ(cached.size(), 1u);
    r.cache.TransferRows(1, f.rep, cached, {});
    EXPECT_TRUE(f.GuardIntact());
    u64 restored = 0;
    for (u64 i = 0; i < f.rep.GetByteSize(); ++i) restored += f.memory[i] == Frame::kMarker;
    EXPECT_EQ(restored, c.copied);
  }
}

}  // namespace
}  // namespace Vm::IC
