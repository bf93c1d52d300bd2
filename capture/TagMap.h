#pragma once
// Capture values and blocks keyed by capture tag number, as the image object
// collects them for the sensor representation. The values come from a raw
// file: readers take them through FindValue and FindBlock, which accept only
// entries of the right kind and a block whose bytes are really there.
#include <map>

#include "foundation/Types.h"

namespace Vm::IC {

struct TagValue {
  static constexpr u32 kValue = 1;  // value holds a 32-bit number (a float as its bits)
  static constexpr u32 kBlock = 2;  // data points at value bytes

  u32 kind = 0;
  u32 value = 0;
  u8* data = nullptr;  // owned by the image object, which outlives every reader
};

using TagMap = std::map<u32, TagValue>;

// A block of a tag map: its bytes and their number.
struct TagBlock {
  u8* data = nullptr;
  u32 length = 0;
  explicit operator bool() const { return data != nullptr; }
};

// The 32-bit value of tag, or null when the map has no value under it.
inline const u32* FindValue(const TagMap& tags, u32 tag) {
  const auto it = tags.find(tag);
  if (it == tags.end() || it->second.kind != TagValue::kValue) return nullptr;
  return &it->second.value;
}

// The block of tag; empty when the map has no block under it, or the entry
// claims bytes without pointing at any.
inline TagBlock FindBlock(const TagMap& tags, u32 tag) {
  const auto it = tags.find(tag);
  if (it == tags.end() || it->second.kind != TagValue::kBlock || !it->second.data) return {};
  return {it->second.data, it->second.value};
}

}  // namespace Vm::IC
