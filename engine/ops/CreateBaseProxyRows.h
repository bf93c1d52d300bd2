#pragma once
// Inner row loops of the base proxy's hot kernels (2 x 2 blocks of a full
// frame, 4 x 2 blocks of a frame decimated by 2), as a table of function
// pointers: the scalar loops, and their vector twins dispatched at run time
// (CreateBaseProxy_hwy.cpp), which give the same bits.
#include <algorithm>

#include "engine/ProcessingSettings.h"
#include "foundation/ImageBuffer.h"
#include "foundation/Types.h"

namespace Vm::IC::create_base_proxy_rows {

inline constexpr u16 kWhite = 65535;

// Per-tile constants of the output stage shared by every kernel.
struct OutputStage {
  u32 kR = 1024, kG = 1024, kB = 1024;  // white-balance gains x 1024
  i32 black = 0;
  i32 clipLimit = -1;
  bool marking = false;  // 0 <= clipLimit <= the kernel's clip bound
  // Green-difference correction factors of the decimated kernels:
  // gG x C / gR and gG x C / gB.
  i64 corrR = 0, corrB = 0;
  // The vector loops work in 32-bit lanes; they run only when every estimate
  // and product of the tile fits them, and leave the tile to the scalar loops
  // otherwise.
  bool fits32 = false;
};

// bound: the kernel's clip bound (block area); n and c: the decimated
// kernel's factor and correction constant (0 for full frames).
OutputStage MakeOutputStage(const CProcessingSettings& s, i32 bound, i32 n, i32 c);

// The output value of an estimate e (black subtracted) and a gain k x 1024:
// 0 when e < 1, else e x k / 1024 limited to 65535. Estimates from 2^26 on
// give 65535 for any k >= 1, so they are limited first and the product fits.
inline u16 OutputLevel(i64 e, u32 k) {
  if (e < 1) return 0;
  const u64 v = (static_cast<u64>(std::min<i64>(e, i64{1} << 26)) * k) >> 10;
  return static_cast<u16>(std::min<u64>(v, 65535));
}

inline void StorePixel(const OutputStage& o, i64 r, i64 g, i64 b, i32 clips, u16* out, u8* mask) {
  out[0] = OutputLevel(r, o.kR);
  out[1] = OutputLevel(g, o.kG);
  out[2] = OutputLevel(b, o.kB);
  if (mask) *mask = o.marking && clips > o.clipLimit ? 8 : 0;
}

inline i32 IsWhite(u16 v) { return v == kWhite ? 1 : 0; }

// One 2 x 2 block: c is the block's red column on row a (the red row), b the
// blue row below it, e the red row below that, m the blue row above; left and
// right are the columns read for c - 1 and c + 2.
inline void Block2x2(const u16* a, const u16* b, const u16* e, const u16* m, i64 left, i64 c, i64 right,
                     const OutputStage& o, u16* out, u8* mask) {
  const u32 sr = 25 * u32{a[c]} + 3 * u32{a[right]} + 3 * u32{e[c]} + u32{e[right]};
  const u32 sg = u32{a[c + 1]} + u32{b[c]};
  const u32 sb = 25 * u32{b[c + 1]} + 3 * u32{b[left]} + 3 * u32{m[c + 1]} + u32{m[left]};
  const i32 clips = o.marking ? IsWhite(a[c]) + IsWhite(a[c + 1]) + IsWhite(b[c]) + IsWhite(b[c + 1]) : 0;
  StorePixel(o, i64{sr >> 5} - o.black, i64{sg >> 1} - o.black, i64{sb >> 5} - o.black, clips, out, mask);
}

// One block of a frame decimated by N: the N quads from column c of the
// decoded pair a (red row), b (blue row).
template <int N>
inline void BlockDecimated(const u16* a, const u16* b, i64 c, const OutputStage& o, u16* out, u8* mask) {
  u32 sr = 0, sg1 = 0, sg2 = 0, sb = 0;
  i32 clips = 0;
  for (int k = 0; k < 2 * N; k += 2) {
    sr += a[c + k];
    sg1 += a[c + k + 1];
    sg2 += b[c + k];
    sb += b[c + k + 1];
    if (o.marking) {
      clips += IsWhite(a[c + k]) + IsWhite(a[c + k + 1]) + IsWhite(b[c + k]) + IsWhite(b[c + k + 1]);
    }
  }
  // Divisions round toward zero, also for a negative green difference.
  const i64 diff = i64{sg2} - i64{sg1};
  const i64 r = i64{sr / N} + diff * o.corrR / 65536 - o.black;
  const i64 g = i64{(sg1 + sg2) / (2 * N)} - o.black;
  const i64 bl = i64{sb / N} - diff * o.corrB / 65536 - o.black;
  StorePixel(o, r, g, bl, clips * N, out, mask);
}

struct ProxyRowKernels {
  // Pixels [0, count) of one intermediate row of 2 x 2 blocks, pixel x at
  // block column 2x from the row pointers, which point at the first block's
  // red column; reads columns -1 to 2 count + 1. mask may be null.
  void (*bayer2x2)(const u16* a, const u16* b, const u16* e, const u16* m, i64 count, const OutputStage& o,
                   u16* out, u8* mask);
  // Pixels [0, count) of one intermediate row of a frame decimated by 2,
  // pixel x at block column 4x; reads columns 0 to 4 count - 1.
  void (*decimated2)(const u16* a, const u16* b, i64 count, const OutputStage& o, u16* out, u8* mask);
};

const ProxyRowKernels& ScalarRowKernels();
const ProxyRowKernels& VectorRowKernels();

// The scalar loops, also used by the vector ones for what is left after the
// last full vector.
void Bayer2x2Span(const u16* a, const u16* b, const u16* e, const u16* m, i64 count, const OutputStage& o,
                  u16* out, u8* mask);
void Decimated2Span(const u16* a, const u16* b, i64 count, const OutputStage& o, u16* out, u8* mask);
namespace simd {
void Bayer2x2Span(const u16* a, const u16* b, const u16* e, const u16* m, i64 count, const OutputStage& o,
                  u16* out, u8* mask);
void Decimated2Span(const u16* a, const u16* b, i64 count, const OutputStage& o, u16* out, u8* mask);
}  // namespace simd

// The kernels with a given table (the public ones pass VectorRowKernels()).
void ReduceBayer2x2(const ProxyRowKernels& k, const CImageBuffer& src, CImageBuffer& image, CImageBuffer& mask,
                    const CProcessingSettings& s);
template <int N>
void ReduceDecimatedBayer(const ProxyRowKernels& k, const CImageBuffer& src, CImageBuffer& image,
                          CImageBuffer& mask, const CProcessingSettings& s, CImageBuffer& aux);

}  // namespace Vm::IC::create_base_proxy_rows
