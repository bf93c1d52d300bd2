#pragma once
// Least-recently-used cache of fixed-size items carved from one memory range
// that the engine owns: colour-transform tables (three u32 keys), style
// tables (u32 keys) and decoded raw row pairs (u64 keys, image id << 32 | row).
// Every item of a cache has the same size; an item of another size empties
// the cache. Not thread-safe: used on the converting thread only.
#include <compare>
#include <concepts>
#include <map>
#include <queue>
#include <vector>

#include "capture/POBitmapImageRep.h"
#include "engine/ProcessingSettings.h"
#include "foundation/Types.h"

namespace Vm::IC {

class ThreadPool;

// Key of a colour-transform table.
struct ColorTransformKey {
  u32 sensorProfileKey = 0;
  u32 styleTableKey = 0;
  u32 colorSpace = 0;
  friend auto operator<=>(const ColorTransformKey&, const ColorTransformKey&) = default;
};

template <class K>
class CSlotCache {
 public:
  // Geometry of the cached tables (table caches only).
  struct Descriptor {
    u32 byteSize = 0;
    u32 maxR = 0;
    u32 maxG = 0;
    u32 maxB = 0;
  };

  CSlotCache() = default;
  CSlotCache(u8* base, u64 capacity) { SetMemory(base, capacity); }
  CSlotCache(const CSlotCache&) = delete;
  CSlotCache& operator=(const CSlotCache&) = delete;

  // Sets the range and forgets every item; the next allocation lays out the
  // slots.
  void SetMemory(u8* base, u64 capacity);

  // Table caches. out.table = the key's item or null; out's sizes = the
  // cache's descriptor either way. Stamps a cached key; advances the clock.
  void Lookup(const K& key, LutDescriptor& out);
  // The slot for a key that Lookup did not find (the caller fills
  // request.byteSize bytes), or null when the range holds no slot of that
  // size. A new byte size empties the cache first.
  u8* Allocate(const K& key, const LutDescriptor& request);

  // Raw-row cache. Sorts the row pairs of a request into cached ones and
  // missing ones, and gives the missing ones slots while there are any (or
  // slots of an earlier request can be evicted). All rows of one request
  // share one stamp, so they are never evicted by that request.
  void SplitRows(u32 imageId, u64 itemSize, const std::vector<u32>& rows, std::vector<u32>& cached,
                 std::vector<u32>& missing) requires std::same_as<K, u64>;
  // Copies the cached rows' items into the frame and the missing rows'
  // freshly decoded lines into their items. An item holds two frame rows
  // from the active area's left edge; copies never leave the frame's memory
  // or the item. The items are looked up on the calling thread; with a pool
  // the copies are shared out over it.
  void TransferRows(u32 imageId, const POBitmapImageRep& frame, const std::vector<u32>& cached,
                    const std::vector<u32>& missing, ThreadPool* pool = nullptr) requires std::same_as<K, u64>;

  // Gives a key without an item a slot, evicting the keys of the least stamp
  // when no slot is free and that stamp is older than the clock. A key that
  // already has an item keeps it.
  void AssignSlot(const K& key);

  // The key's item or null, without touching stamps or the clock.
  u8* Find(const K& key) const {
    const auto it = items_.find(key);
    return it == items_.end() ? nullptr : it->second;
  }
  u64 GetItemSize() const { return itemSize_; }
  u64 GetCapacity() const { return capacity_; }
  u8* GetBase() const { return base_; }
  u32 GetClock() const { return clock_; }
  u64 GetItemCount() const { return items_.size(); }
  u64 GetFreeSlotCount() const { return freeSlots_.size(); }
  const Descriptor& GetDescriptor() const { return descriptor_; }

  static u64 RowKey(u32 imageId, u32 row) { return (static_cast<u64>(imageId) << 32) | row; }

 private:
  // Forgets every item and lays out the slots for items of size bytes.
  void Reset(u64 size);

  std::map<K, u8*> items_;
  u64 capacity_ = 0;
  u8* base_ = nullptr;
  u64 itemSize_ = 0;
  std::map<u8*, u32> slotOf_;
  std::queue<u32> freeSlots_;
  std::map<K, u32> stamps_;
  u32 clock_ = 0;
  Descriptor descriptor_;
};

using ColorTransformCache = CSlotCache<ColorTransformKey>;
using StyleTableCache = CSlotCache<u32>;
using RawRowCache = CSlotCache<u64>;

extern template class CSlotCache<ColorTransformKey>;
extern template class CSlotCache<u32>;
extern template class CSlotCache<u64>;

}  // namespace Vm::IC
