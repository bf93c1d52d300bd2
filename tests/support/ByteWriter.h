#pragma once
// Builds byte images of test inputs in either byte order.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

class ByteWriter {
 public:
  explicit ByteWriter(bool bigEndian = false) : big_(bigEndian) {}

  bool bigEndian() const { return big_; }
  u64 size() const { return bytes_.size(); }
  const std::vector<u8>& bytes() const { return bytes_; }
  std::vector<u8>& bytes() { return bytes_; }

  ByteWriter& u8v(u8 v) { bytes_.push_back(v); return *this; }
  ByteWriter& u16v(u16 v) { return put(v, 2); }
  ByteWriter& u32v(u32 v) { return put(v, 4); }
  ByteWriter& u64v(u64 v) { return put(v, 8); }
  ByteWriter& f32v(f32 v) { u32 b; std::memcpy(&b, &v, 4); return put(b, 4); }
  ByteWriter& text(const std::string& s) {  // no terminating zero
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& raw(const void* p, u64 n) {
    const u8* b = static_cast<const u8*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }
  ByteWriter& raw(const std::vector<u8>& v) { return raw(v.data(), v.size()); }
  ByteWriter& zeros(u64 n) { bytes_.insert(bytes_.end(), n, 0); return *this; }
  ByteWriter& padTo(u64 n) { if (bytes_.size() < n) zeros(n - bytes_.size()); return *this; }
  // The alignment counts from the start of the vector, and a must not be zero because it is the
  // divisor.
  ByteWriter& alignTo(u64 a) { while (bytes_.size() % a) bytes_.push_back(0); return *this; }

  // Overwrites a value already written, for offsets known only later.
  void patch32(u64 at, u32 v) { write(at, v, 4); }
  void patch16(u64 at, u16 v) { write(at, v, 2); }

 private:
  // Appends byte by byte: growing the vector first and writing into it makes
  // GCC 12 at -O3 report a false overflow of the fill.
  ByteWriter& put(u64 v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(ByteOf(v, i, n));
    return *this;
  }
  void write(u64 at, u64 v, int n) {
    for (int i = 0; i < n; ++i) bytes_.at(at + i) = ByteOf(v, i, n);
  }
  // Byte i of the n-byte value v in file order.
  u8 ByteOf(u64 v, int i, int n) const { return static_cast<u8>(v >> (big_ ? 8 * (n - 1 - i) : 8 * i)); }

  bool big_;
  std::vector<u8> bytes_;
};

}  // namespace lumetra::test
