#pragma once
// A byte source that declares more bytes than it stores: the stored bytes
// come first and everything after them reads as zeros. Lets reader tests
// state sizes of hundreds of megabytes without holding them.
#include <algorithm>
#include <cstring>
#include <vector>

#include "capture/DataAccessor.h"

namespace lumetra::test {

class SparseAccessor final : public Vm::IC::DataAccessor {
 public:
  SparseAccessor(std::vector<u8> stored, u32 declaredSize) : stored_(std::move(stored)) {
    size = std::max<u32>(declaredSize, static_cast<u32>(stored_.size()));
  }
  bool Read(u8* buffer, u32 count) override {
    if (!ReadAt(pos_, buffer, count)) return false;
    pos_ += count;
    position = static_cast<u32>(pos_);
    return true;
  }
  bool ReadAt(u64 offset, u8* buffer, u32 count) const override {
    if (!Contains(offset, count)) return false;
    const u64 end = offset + count;
    const u64 storedEnd = std::min<u64>(end, stored_.size());
    u64 done = 0;
    if (offset < storedEnd) {
      done = storedEnd - offset;
      std::memcpy(buffer, stored_.data() + offset, done);
    }
    if (done < count) std::memset(buffer + done, 0, count - done);
    return true;
  }
  bool Write(const u8*, u32) override { return false; }
  bool Seek(i64 offset) override {
    const i64 target = offset >= 0 ? offset : static_cast<i64>(size) + offset;
    if (target < 0 || target > static_cast<i64>(0xFFFFFFFFll)) return false;
    pos_ = static_cast<u64>(target);
    position = static_cast<u32>(pos_);
    return true;
  }
  u32 Reserved() override { return 0; }
  DataAccessor* Clone() override { return new SparseAccessor(stored_, size); }

 private:
  std::vector<u8> stored_;
  u64 pos_ = 0;
};

}  // namespace lumetra::test
