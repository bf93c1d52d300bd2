#pragma once
// Builds tag maps the way the image object fills them: 32-bit values and
// blocks whose bytes this builder owns (they stay put while the builder lives).
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "capture/TagMap.h"
#include "foundation/Types.h"

namespace lumetra::test {

class TagMapBuilder {
 public:
  TagMapBuilder& value(u32 tag, u32 v) {
    map_[tag] = Vm::IC::TagValue{Vm::IC::TagValue::kValue, v, nullptr};
    return *this;
  }
  TagMapBuilder& floatValue(u32 tag, float f) {
    u32 bits;
    std::memcpy(&bits, &f, 4);
    return value(tag, bits);
  }
  TagMapBuilder& block(u32 tag, std::vector<u8> bytes) {
    std::vector<u8>& stored = blocks_.emplace_back(std::move(bytes));
    // A one-byte allocation even for an empty block, so that the pointer is real.
    if (stored.empty()) stored.reserve(1);
    map_[tag] = Vm::IC::TagValue{Vm::IC::TagValue::kBlock, static_cast<u32>(stored.size()), stored.data()};
    return *this;
  }
  TagMapBuilder& floats(u32 tag, const std::vector<float>& values) {
    std::vector<u8> bytes(values.size() * 4);
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return block(tag, std::move(bytes));
  }
  TagMapBuilder& text(u32 tag, const std::string& s, std::size_t length) {
    std::vector<u8> bytes(length, 0);
    std::memcpy(bytes.data(), s.data(), std::min(s.size(), length));
    return block(tag, std::move(bytes));
  }
  // A raw entry, for maps that break the kinds' rules.
  TagMapBuilder& entry(u32 tag, Vm::IC::TagValue v) {
    map_[tag] = v;
    return *this;
  }

  const Vm::IC::TagMap& map() const { return map_; }

 private:
  Vm::IC::TagMap map_;
  std::deque<std::vector<u8>> blocks_;
};

}  // namespace lumetra::test
