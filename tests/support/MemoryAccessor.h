#pragma once
// A byte source over memory for reader tests; counts the calls it receives.
#include <algorithm>
#include <cstring>
#include <vector>

#include "capture/DataAccessor.h"

namespace lumetra::test {

class MemoryAccessor final : public Vm::IC::DataAccessor {
 public:
  explicit MemoryAccessor(std::vector<u8> bytes) : bytes_(std::move(bytes)) {
    size = static_cast<u32>(bytes_.size());
  }
  bool Read(u8* buffer, u32 count) override {
    ++reads;
    if (u64{pos_} + count > bytes_.size()) return false;
    if (count) std::memcpy(buffer, bytes_.data() + pos_, count);
    pos_ += count;
    position = static_cast<u32>(pos_);
    return true;
  }
  bool Write(const u8*, u32) override { return false; }
  bool Seek(i64 offset) override {
    ++seeks;
    const i64 target = offset >= 0 ? offset : static_cast<i64>(bytes_.size()) + offset;
    if (target < 0 || target > static_cast<i64>(0xFFFFFFFFll)) return false;
    pos_ = static_cast<u64>(target);
    position = static_cast<u32>(pos_);
    return true;
  }
  u32 Reserved() override { return 0; }
  DataAccessor* Clone() override { return cloneable ? new MemoryAccessor(bytes_) : nullptr; }
  bool ReadAt(u64 offset, u8* buffer, u32 count) const override {
    if (!positional || !Contains(offset, count)) return false;
    if (count) std::memcpy(buffer, bytes_.data() + offset, count);
    return true;
  }

  bool cloneable = true;   // false: Clone fails, as for a write accessor
  bool positional = true;  // false: ReadAt fails, as for a source without positional reads
  int reads = 0;
  int seeks = 0;

 private:
  std::vector<u8> bytes_;
  u64 pos_ = 0;
};

}  // namespace lumetra::test
