#include "engine/SlotCache.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/ThreadPool.h"

namespace Vm::IC {

template <class K>
void CSlotCache<K>::SetMemory(u8* base, u64 capacity) {
  base_ = base;
  capacity_ = base ? capacity : 0;
  // Slots of the old range must not be handed out over the new one.
  Reset(0);
}

template <class K>
void CSlotCache<K>::Reset(u64 size) {
  items_.clear();
  stamps_.clear();
  slotOf_.clear();
  freeSlots_ = {};
  clock_ = 0;
  itemSize_ = size;
  // Size 0 means no layout yet, and the division below needs a nonzero size.
  if (size == 0) return;
  // Whole slots only; slot indices are u32.
  const u64 count = std::min<u64>(capacity_ / size, std::numeric_limits<u32>::max());
  // With 100 bytes and items of 30, slots 0 to 2 are queued and the last 10 bytes stay unused.
  for (u64 s = 0; s < count; ++s) freeSlots_.push(static_cast<u32>(s));
}

template <class K>
void CSlotCache<K>::Lookup(const K& key, LutDescriptor& out) {
  const auto it = items_.find(key);
  out.table = it == items_.end() ? nullptr : reinterpret_cast<u16*>(it->second);
  out.byteSize = descriptor_.byteSize;
  out.maxR = descriptor_.maxR;
  out.maxG = descriptor_.maxG;
  out.maxB = descriptor_.maxB;
  // A miss is not stamped: the map's operator[] would add a stamp for a key that has no item.
  if (it != items_.end()) stamps_[key] = clock_;
  ++clock_;
}

template <class K>
u8* CSlotCache<K>::Allocate(const K& key, const LutDescriptor& request) {
  descriptor_ = Descriptor{request.byteSize, request.maxR, request.maxG, request.maxB};
  if (request.byteSize != itemSize_) Reset(request.byteSize);
  AssignSlot(key);
  u8* item = nullptr;
  if (const auto it = items_.find(key); it != items_.end()) {
    item = it->second;
    stamps_[key] = clock_;
  }
  ++clock_;
  return item;
}

template <class K>
void CSlotCache<K>::AssignSlot(const K& key) {
  // A second slot for the same key would lose the first one for good.
  if (items_.count(key)) return;
  if (freeSlots_.empty()) {
    u32 least = clock_;
    for (const auto& entry : stamps_) least = std::min(least, entry.second);
    // When the least stamp equals the clock, the items all belong to the current request and
    // nothing is evicted. Otherwise the keys of that stamp go together: stamps 3, 3 and 5 at clock
    // 6 free two slots.
    if (least < clock_) {
      for (auto it = stamps_.begin(); it != stamps_.end();) {
        if (it->second != least) {
          ++it;
          continue;
        }
        const auto item = items_.find(it->first);
        if (item != items_.end()) {
          const auto slot = slotOf_.find(item->second);
          if (slot != slotOf_.end()) {
            freeSlots_.push(slot->second);
            slotOf_.erase(slot);
          }
          items_.erase(item);
        }
        it = stamps_.erase(it);
      }
    }
  }
  // Still empty when the range holds no slot or the current request uses them all; the key then
  // stays without an item and Find returns null.
  if (freeSlots_.empty()) return;
  const u32 slot = freeSlots_.front();
  freeSlots_.pop();
  u8* item = base_ + static_cast<u64>(slot) * itemSize_;
  items_[key] = item;
  stamps_[key] = clock_;
  slotOf_[item] = slot;
}

// The table caches are instantiated before the row-cache members are
// defined: an explicit instantiation covers only the members defined above
// it, and clang 14 would otherwise instantiate the row members for them too,
// ignoring their constraints.
template class CSlotCache<ColorTransformKey>;
template class CSlotCache<u32>;

template <class K>
void CSlotCache<K>::SplitRows(u32 imageId, u64 itemSize, const std::vector<u32>& rows, std::vector<u32>& cached,
                              std::vector<u32>& missing) requires std::same_as<K, u64> {
  if (itemSize != itemSize_) Reset(itemSize);
  cached.clear();
  missing.clear();
  for (const u32 row : rows) {
    const u64 key = RowKey(imageId, row);
    if (items_.count(key)) {
      cached.push_back(row);
      stamps_[key] = clock_;
    } else {
      missing.push_back(row);
    }
  }
  // Slots are given out only after the cached rows carry the current stamp; in a single pass, an
  // early miss could evict a cached row listed later.
  for (const u32 row : missing) AssignSlot(RowKey(imageId, row));
  ++clock_;
}

template <class K>
void CSlotCache<K>::TransferRows(u32 imageId, const POBitmapImageRep& frame, const std::vector<u32>& cached,
                                 const std::vector<u32>& missing, ThreadPool* pool) requires std::same_as<K, u64> {
  u8* data = frame.GetData();
  if (!data || itemSize_ == 0) return;
  const u64 frameBytes = frame.GetByteSize();
  const u64 pairBytes = std::min<u64>(itemSize_, 2 * static_cast<u64>(frame.GetStride()));
  // Row r's pair starts at line top + r, column left (16-bit samples). The
  // window of the last pair can reach past the frame's memory; it is cut
  // there.
  const auto place = [&](u32 row, u64& length) -> u8* {
    // Two bytes a sample: top 2, left 10, padded width 100 and row 4 give ((2 + 4) * 100 + 10) * 2
    // = 1220.
    const u64 offset = ((static_cast<u64>(frame.GetTop()) + row) * frame.GetPaddedWidth() + frame.GetLeft()) * 2;
    if (offset >= frameBytes) return nullptr;
    length = std::min(pairBytes, frameBytes - offset);
    return data + offset;
  };
  struct Copy {
    u8* to;
    const u8* from;
    u64 length;
  };
  std::vector<Copy> copies;
  copies.reserve(cached.size() + missing.size());
  for (const u32 row : cached) {
    u8* item = Find(RowKey(imageId, row));
    u64 length = 0;
    if (u8* target = item ? place(row, length) : nullptr) copies.push_back({target, item, length});
  }
  for (const u32 row : missing) {
    // A missing row that got no slot is skipped: its lines are in the frame and are just not
    // cached.
    u8* item = Find(RowKey(imageId, row));
    u64 length = 0;
    if (const u8* source = item ? place(row, length) : nullptr) copies.push_back({item, source, length});
  }
  // Each copy has its own target: items are distinct slots and pairs distinct rows.
  RunRowStrips(pool, static_cast<u32>(copies.size()), 1, [&copies](u32 begin, u32 end) {
    for (u32 i = begin; i < end; ++i) std::memcpy(copies[i].to, copies[i].from, copies[i].length);
  });
}

template class CSlotCache<u64>;

}  // namespace Vm::IC
