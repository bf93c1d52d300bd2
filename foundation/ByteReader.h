#pragma once
// Bounds-checked reader over untrusted bytes in memory (calibration blobs,
// profile files, style texts, packets). Positions and sizes are 64-bit; a read
// that does not fit in what is really there fails, sets the sticky failure
// flag and yields zeros, so a parser can read a record and test ok() once.
#include <cstring>

#include "foundation/ByteOrder.h"
#include "foundation/Types.h"

namespace Vm::IC {

// True when the count bytes from offset lie inside data of size bytes; no
// sum can wrap.
inline bool RangeInside(u64 offset, u64 count, u64 size) { return offset <= size && count <= size - offset; }

class ByteReader {
 public:
  ByteReader(const void* data, u64 size, bool bigEndian = false)
      : data_(static_cast<const u8*>(data)), size_(data ? size : 0), big_(bigEndian) {}

  bool ok() const { return ok_; }
  u64 position() const { return pos_; }
  u64 size() const { return size_; }
  u64 remaining() const { return pos_ <= size_ ? size_ - pos_ : 0; }
  bool bigEndian() const { return big_; }
  void setBigEndian(bool big) { big_ = big; }

  // True when n bytes are available at the current position.
  bool has(u64 n) const { return ok_ && n <= remaining(); }
  // True when [offset, offset + n) lies inside the data.
  bool contains(u64 offset, u64 n) const { return RangeInside(offset, n, size_); }

  bool seek(u64 offset) {
    if (!ok_ || offset > size_) return fail();
    pos_ = offset;
    return true;
  }
  bool skip(u64 n) {
    if (!has(n)) return fail();
    pos_ += n;
    return true;
  }

  u8 u8v() { return has(1) ? data_[pos_++] : (fail(), 0); }
  u16 u16v() { return take<u16>(); }
  u32 u32v() { return take<u32>(); }
  u64 u64v() { return take<u64>(); }
  i16 i16v() { return static_cast<i16>(u16v()); }
  i32 i32v() { return static_cast<i32>(u32v()); }
  f32 f32v() {
    const u32 b = u32v();
    f32 f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  f64 f64v() {
    const u64 b = u64v();
    f64 f;
    std::memcpy(&f, &b, 8);
    return f;
  }

  // Copies n bytes out; on failure the destination is zero-filled.
  bool bytes(void* out, u64 n) {
    if (!has(n)) {
      if (n) std::memset(out, 0, n);
      return fail();
    }
    if (n) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
  }
  // Pointer to n bytes in place, or null (and failure) when they are not there.
  const u8* span(u64 n) {
    if (!has(n)) return fail(), nullptr;
    const u8* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  bool fail() {
    ok_ = false;
    return false;
  }

 private:
  template <class T>
  T take() {
    if (!has(sizeof(T))) return fail(), T{0};
    T v;
    std::memcpy(&v, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return big_ ? SwapBytes(v) : v;
  }

  const u8* data_;
  u64 size_;
  u64 pos_ = 0;
  bool big_;
  bool ok_ = true;
};

}  // namespace Vm::IC
