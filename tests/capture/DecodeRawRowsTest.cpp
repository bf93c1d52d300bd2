/*
 * Encodes synthetic sensor frames, decodes them with DecodeRawRows on pools of several sizes and
 * compares the frame memory byte for byte with a prediction. Most tests go through Decode, which
 * lays guard bytes in the memory before the call, and ExpectFrame, which builds the prediction
 * from the encoder's values. Row numbers come in two kinds: the lists handed to the decoder name
 * the first row of a pair, counted from the top of the active area, while the lists of expected
 * rows count from the top of the full frame, so the two differ by top.
 */
#include "capture/DecodeRawRows.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/SimpleCompress.h"
#include "support/LineEncoder.h"
#include "support/SyntheticRaw.h"

namespace Vm::IC {
namespace {

using lumetra::test::EncodedFrame;
using lumetra::test::EncodeFrame;
using lumetra::test::ModeDataBits;
using lumetra::test::ModeOutputShift;

// Not zero, so a row that was filled with zeros can be told from one that was never written.
constexpr u8 kGuardByte = 0xA5;

// Pools are made on first use of a thread count and kept for the whole run, so later tests reuse
// the threads. The map never erases an entry, so returned references stay valid until the program
// exits.
ThreadPool& Pool(u32 threads) {
  static std::mutex lock;
  static std::map<u32, std::unique_ptr<ThreadPool>> pools;
  std::lock_guard<std::mutex> hold(lock);
  auto& pool = pools[threads];
  if (!pool) pool = std::make_unique<ThreadPool>("DecodeTest", threads);
  return *pool;
}

// Sensor geometry of a test frame.
struct Geometry {
  // Brace lists follow this order, with top before left: {37, 12, 30, 8, 2, 3} has its active area
  // in rows 2 to 9 and columns 3 to 32.
  u32 fullWidth, fullHeight, activeWidth, activeHeight, top, left;
};

// Compressed bytes in a heap block of exactly their size, so that the
// address sanitizer catches any read past the end.
struct ExactFrame {
  // keep may be smaller than the data, which cuts the input short, but not larger, since that many
  // bytes are copied from it. With 0 the pointer is still not null.
  explicit ExactFrame(const std::vector<u8>& bytes, u64 keep) : size(keep), data(new u8[keep]) {
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep), data.get());
  }
  u64 size;
  std::unique_ptr<u8[]> data;
};

// Records every call; checks run in the test afterwards.
struct RecordingCalibration {
  struct Call {
    u16* pair;
    u32 row;
    u16 firstSample;   // the pair's first active sample when Apply ran
    u16 secondSample;  // the one below it
  };
  void SetGeometry(const POBitmapImageRep& f) {
    frame = f;
    ++geometryCalls;
  }
  void Apply(u16* pair, u32 row) {
    std::lock_guard<std::mutex> hold(lock);
    // Workers may call Apply at the same time, hence the lock. The samples are copied now because
    // later they could not show whether both rows were ready when Apply ran. Stride is in bytes
    // and pair counts 16-bit samples, so stride / 2 steps one row down.
    calls.push_back({pair, row, pair[0], pair[frame.GetStride() / 2]});
  }
  POBitmapImageRep frame;
  int geometryCalls = 0;
  // A mutex can't be copied, and so neither can this struct: the RowCalibration made from it has
  // to refer to the test's own object, which must outlive the decode.
  std::mutex lock;
  std::vector<Call> calls;
};

// frame points into memory. Moving a Decoded keeps that pointer good because the vector hands over
// its buffer; a copy's frame would still point into the original.
struct Decoded {
  std::vector<u8> memory;
  POBitmapImageRep frame;
  RawRowsStatus status;
  std::string printed;
};

u64 FrameBytes(const Geometry& g) {
  return POBitmapImageRep(nullptr, g.fullWidth, g.fullHeight, g.top, g.left, g.activeWidth, g.activeHeight, 16, 1,
                          false, 0, 0)
      .GetByteSize();
}

// Decodes into frame memory filled with guard bytes, with 64 guard bytes
// after the frame.
Decoded Decode(const Geometry& g, u32 mode, const std::vector<u32>& rowOffsets, const ExactFrame& data,
               const std::vector<u32>& rows, u32 threads, RowCalibration calibration = {}) {
  Decoded d;
  const u64 frameBytes = FrameBytes(g);
  d.memory.assign(frameBytes + 64, kGuardByte);
  testing::internal::CaptureStdout();
  // Only frameBytes is announced, so the 64 bytes behind the frame are out of bounds for the
  // decoder and show an overrun.
  d.status = DecodeRawRows(d.frame, Pool(threads), calibration, d.memory.data(), frameBytes, rowOffsets,
                           data.data.get(), data.size, g.fullWidth, g.fullHeight, g.activeWidth, g.activeHeight, g.top,
                           g.left, mode, rows);
  d.printed = testing::internal::GetCapturedStdout();
  return d;
}

const u16* Row(const Decoded& d, u64 row) {
  return reinterpret_cast<const u16*>(d.memory.data() + row * d.frame.GetStride());
}

u16 Output(u32 mode, u16 value) {
  return mode == 5 ? SquareLawTable()[value] : static_cast<u16>(value << ModeOutputShift(mode));
}

// Rows listed in `decoded` hold the expected samples, rows in `zeroed` hold
// zeros, and every other byte of the memory still holds the guard.
void ExpectFrame(const Decoded& d, const Geometry& g, u32 mode, const EncodedFrame& enc,
                 const std::vector<u64>& decoded, const std::vector<u64>& zeroed) {
  const u64 stride = d.frame.GetStride();
  ASSERT_GE(stride, 2 * u64{g.fullWidth});
  // Starts as all guard bytes, so whatever is not listed, row padding and tail included, is
  // expected untouched.
  std::vector<u8> expected(d.memory.size(), kGuardByte);
  for (u64 r : decoded) {
    for (u32 x = 0; x < g.fullWidth; ++x) {
      const u16 v = Output(mode, enc.values[r * g.fullWidth + x]);
      expected[r * stride + 2 * x] = static_cast<u8>(v);
      expected[r * stride + 2 * x + 1] = static_cast<u8>(v >> 8);
    }
  }
  // Only the samples are zeroed: padding after 2 * fullWidth bytes keeps its guard.
  for (u64 r : zeroed) std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(r * stride), 2 * g.fullWidth, 0);
  for (u64 i = 0; i < expected.size(); ++i) {
    if (d.memory[i] != expected[i]) {
      ADD_FAILURE() << "byte " << i << " (row " << i / stride << ", byte " << i % stride << " of the row) is "
                    << int{d.memory[i]} << ", expected " << int{expected[i]};
      return;
    }
  }
}

TEST(SplitRowJobs, OneShareOfCeilPerJob) {
  struct Case {
    u64 rows;
    u32 jobs;
    std::vector<u64> sizes;
  };
  // The share is rows / jobs rounded up: 10 rows over 3 jobs gives 4, 4 and the 2 left; 9 over 4
  // gives 3, 3, 3 and an empty job.
  const std::vector<Case> cases = {
      {3, 8, {1, 1, 1, 0, 0, 0, 0, 0}},
      {10, 3, {4, 4, 2}},
      {9, 4, {3, 3, 3, 0}},
      {16, 16, std::vector<u64>(16, 1)},
      {5, 1, {5}},
      {0, 3, {0, 0, 0}},
      {4, 0, {4}},  // no workers counts as one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows over " + std::to_string(c.jobs) + " jobs");
    const std::vector<RowJob> jobs = SplitRowJobs(c.rows, c.jobs);
    ASSERT_EQ(jobs.size(), c.sizes.size());
    u64 next = 0;
    for (u64 j = 0; j < jobs.size(); ++j) {
      // Jobs join without gap or overlap. Once the rows are used up, empty jobs begin and end at
      // the row count.
      EXPECT_EQ(jobs[j].begin, std::min(next, c.rows));
      EXPECT_EQ(jobs[j].end - jobs[j].begin, c.sizes[j]);
      next = jobs[j].end;
    }
    EXPECT_EQ(next, c.rows);
  }
}

// ---------------------------------------------------------------------------
// Every mode through the frame encoder; 3 pairs on 8 workers, so five jobs
// are empty.
class RowsRoundTrip : public testing::TestWithParam<u32> {};

TEST_P(RowsRoundTrip, ListedPairsDecodedAndCalibratedNothingElseWritten) {
  const u32 mode = GetParam();
  const Geometry g{37, 12, 30, 8, 2, 3};
  const std::vector<u16> values =
      lumetra::test::NoisyBayerFrame(g.fullWidth, g.fullHeight, ModeDataBits(mode), 40 + mode);
  const EncodedFrame enc = EncodeFrame(mode, g.fullWidth, g.fullHeight, values);
  ASSERT_EQ(enc.values, values);
  const ExactFrame data(enc.data, enc.data.size());
  const std::vector<u32> rows = {0, 2, 6};  // pair 4 is skipped; 6 reaches full row 9
  RecordingCalibration calibration;
  const Decoded d = Decode(g, mode, enc.rowOffsets, data, rows, 8, calibration);

  EXPECT_TRUE(d.status.Ok());
  EXPECT_EQ(d.status.requestedPairs, 3u);
  EXPECT_EQ(d.status.decodedPairs, 3u);
  EXPECT_EQ(d.frame.GetData(), d.memory.data());
  EXPECT_EQ(d.frame.GetFullWidth(), g.fullWidth);
  EXPECT_EQ(d.frame.GetLeft(), g.left);
  EXPECT_EQ(d.frame.GetStride() % 32, 0u);
  // Pairs 0, 2 and 6 plus top 2 are full rows 2-3, 4-5 and 8-9; rows 6 and 7 between them must
  // keep their guard.
  ExpectFrame(d, g, mode, enc, {2, 3, 4, 5, 8, 9}, {});

  EXPECT_EQ(calibration.geometryCalls, 1);
  EXPECT_EQ(calibration.frame.GetStride(), d.frame.GetStride());
  ASSERT_EQ(calibration.calls.size(), rows.size());
  // Workers finish in no fixed order, so calls are looked up by row. With as many calls as rows,
  // finding each row means none came twice.
  std::map<u32, RecordingCalibration::Call> byRow;
  for (const auto& call : calibration.calls) byRow[call.row] = call;
  for (u32 L : rows) {
    SCOPED_TRACE("pair " + std::to_string(L));
    ASSERT_EQ(byRow.count(L), 1u);
    const u64 r = g.top + L;
    EXPECT_EQ(byRow[L].pair, Row(d, r) + g.left);
    // Apply ran after both rows of its pair were decoded.
    EXPECT_EQ(byRow[L].firstSample, Output(mode, values[r * g.fullWidth + g.left]));
    EXPECT_EQ(byRow[L].secondSample, Output(mode, values[(r + 1) * g.fullWidth + g.left]));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, RowsRoundTrip, testing::Values(0u, 3u, 8u, 11u, 6u, 12u, 9u, 5u, 13u),
                         [](const testing::TestParamInfo<u32>& info) { return "mode" + std::to_string(info.param); });

TEST(DecodeRawRows, ModeZeroCopiesExactlyTwoBytesPerSample) {
  // Odd width, and the last row's samples end exactly at the end of the data.
  const Geometry g{13, 4, 13, 4, 0, 0};
  const std::vector<u16> values = lumetra::test::RandomValues(13 * 4, 16, 3);
  const EncodedFrame enc = EncodeFrame(0, g.fullWidth, g.fullHeight, values);
  ASSERT_EQ(enc.data.size(), 13u * 4 * 2);
  // A row takes 26 bytes, so the last starts at 78 and ends at 104, the end of the heap block; a
  // copy that also took padding would read past it.
  ASSERT_EQ(enc.rowOffsets[3], 13u * 3 * 2);
  const ExactFrame data(enc.data, enc.data.size());
  const Decoded d = Decode(g, 0, enc.rowOffsets, data, {0, 2}, 3);
  EXPECT_TRUE(d.status.Ok());
  ExpectFrame(d, g, 0, enc, {0, 1, 2, 3}, {});  // the row padding keeps its guard bytes
}

TEST(DecodeRawRows, BitIdenticalForPoolSizes) {
  for (u32 mode : {8u, 9u, 5u, 3u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const Geometry g{1000, 64, 960, 60, 2, 20};
    const std::vector<u16> values = lumetra::test::NoisyBayerFrame(g.fullWidth, g.fullHeight, ModeDataBits(mode), mode);
    const EncodedFrame enc = EncodeFrame(mode, g.fullWidth, g.fullHeight, values, 4);
    EXPECT_EQ(enc.values, values);
    const ExactFrame data(enc.data, enc.data.size());
    for (u32 step : {2u, 8u}) {  // every pair, and a decimated list
      std::vector<u32> rows;
      for (u32 L = 0; L + 2 <= g.activeHeight; L += step) rows.push_back(L);
      std::vector<u64> written;
      for (u32 L : rows) written.insert(written.end(), {g.top + L, g.top + L + 1});
      // The single-thread result is checked against the encoder first, then serves as reference
      // for the other pools, guard bytes included.
      const Decoded one = Decode(g, mode, enc.rowOffsets, data, rows, 1);
      EXPECT_TRUE(one.status.Ok());
      ExpectFrame(one, g, mode, enc, written, {});
      // The decimated list has 8 pairs, 0 to 56 in steps of 8, so the pool of 16 has more workers
      // than pairs.
      for (u32 threads : {3u, 16u}) {
        const Decoded many = Decode(g, mode, enc.rowOffsets, data, rows, threads);
        EXPECT_TRUE(many.status.Ok());
        EXPECT_TRUE(many.memory == one.memory) << threads << " threads, every " << step / 2 << " pairs";
      }
    }
  }
}

// Row offsets from a file need not be multiples of 4: lines placed at every
// byte alignment decode as they do packed.
TEST(DecodeRawRows, LinesAtAnyByteOffset) {
  const Geometry g{45, 8, 44, 8, 0, 1};
  for (u32 mode : {0u, 8u, 6u, 5u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const std::vector<u16> values = lumetra::test::NoisyBayerFrame(g.fullWidth, g.fullHeight, ModeDataBits(mode), 7);
    const EncodedFrame enc = EncodeFrame(mode, g.fullWidth, g.fullHeight, values);
    std::vector<u8> bytes;
    std::vector<u32> offsets(g.fullHeight);
    // In mode 0 a line takes 90 bytes, which puts the first five at 1, 93, 186, 280 and 371:
    // remainders 1, 1, 2, 0 and 3 modulo 4, so each alignment occurs.
    for (u32 r = 0; r < g.fullHeight; ++r) {
      bytes.insert(bytes.end(), 1 + r % 4, 0xEE);  // 1 to 4 bytes between lines
      offsets[r] = static_cast<u32>(bytes.size());
      const u64 end = r + 1 < g.fullHeight ? enc.rowOffsets[r + 1] : enc.data.size();
      bytes.insert(bytes.end(), enc.data.begin() + enc.rowOffsets[r], enc.data.begin() + static_cast<std::ptrdiff_t>(end));
    }
    const ExactFrame data(bytes, bytes.size());
    const Decoded d = Decode(g, mode, offsets, data, {0, 2, 4, 6}, 3);
    EXPECT_TRUE(d.status.Ok());
    ExpectFrame(d, g, mode, enc, {0, 1, 2, 3, 4, 5, 6, 7}, {});
  }
}

// With an odd active height the last pair's second row lies below the
// active area: it is decoded while it lies in the frame, and the pair is
// skipped when it would reach the full height.
TEST(DecodeRawRows, OddActiveHeights) {
  struct Case {
    const char* name;
    Geometry g;
    std::vector<u32> rows;
    u64 rejected;
    std::vector<u64> decoded;
  };
  // Pair 6 with top 1 covers full rows 7 and 8. A frame of 9 rows holds both; with 8 rows the
  // second is outside and the pair is dropped whole, so row 7 is not decoded either.
  const std::vector<Case> cases = {
      {"second row below the active area, inside the frame", {30, 9, 30, 7, 1, 0}, {0, 2, 4, 6}, 0,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"second row at the full height", {30, 8, 30, 7, 1, 0}, {0, 2, 4, 6}, 1, {1, 2, 3, 4, 5, 6}},
      {"one active row at the frame's last row", {30, 5, 30, 1, 4, 0}, {0}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u16> values = lumetra::test::NoisyBayerFrame(c.g.fullWidth, c.g.fullHeight, 16, 3);
    const EncodedFrame enc = EncodeFrame(8, c.g.fullWidth, c.g.fullHeight, values);
    const ExactFrame data(enc.data, enc.data.size());
    const Decoded d = Decode(c.g, 8, enc.rowOffsets, data, c.rows, 4);
    EXPECT_TRUE(d.status.geometryValid);
    EXPECT_EQ(d.status.rejectedPairs, c.rejected);
    // A pair that leaves the frame is not zero-filled, so its first row keeps the guard bytes.
    ExpectFrame(d, c.g, 8, enc, c.decoded, {});
  }
}

// ---------------------------------------------------------------------------
// Malformed input: rejected pairs are reported, zero-filled when inside the
// frame, never calibrated; the rest decodes as usual.
TEST(DecodeRawRows, MalformedRowsAreRejected) {
  const Geometry g{29, 10, 29, 8, 1, 0};
  struct Case {
    const char* name;
    u32 mode;
    std::vector<u32> rows;
    // Changes the frame; gets the row offsets and the kept data size.
    void (*mutate)(std::vector<u32>& offsets, u64& size);
    // Counted in pairs, while the lists below hold full rows: with top 1, pair L covers rows L + 1
    // and L + 2.
    u64 rejected;
    std::vector<u64> decoded, zeroed;  // full rows
  };
  // One bad line rejects its pair: in the first case only row 4 has a bad offset, yet rows 3 and 4
  // are both zeroed. The mode-0 case leaves 57 bytes for a row of 58. The table cut to 4 entries
  // covers rows 0 to 3, so pair 2, which needs row 4, goes too. Pair 0xFFFFFFFE plus top 1 makes
  // 0xFFFFFFFF, and its second row would wrap to row 0 in 32 bits; being outside the frame, it is
  // rejected without zeroing.
  const std::vector<Case> cases = {
      {"row offset past the end", 8, {0, 2, 4},
       [](std::vector<u32>& o, u64& size) { o[4] = static_cast<u32>(size + 100); }, 1, {1, 2, 5, 6}, {3, 4}},
      {"row offset at the end", 8, {0, 2, 4}, [](std::vector<u32>& o, u64& size) { o[6] = static_cast<u32>(size); },
       1, {1, 2, 3, 4}, {5, 6}},
      {"largest row offset", 9, {0, 2}, [](std::vector<u32>& o, u64&) { o[2] = 0xFFFFFFFFu; }, 1, {3, 4}, {1, 2}},
      {"mode-0 row one byte past the end", 0, {0, 6},
       [](std::vector<u32>& o, u64& size) { o[8] = static_cast<u32>(size - 2 * 29 + 1); }, 1, {1, 2}, {7, 8}},
      {"last line cut short", 8, {0, 6},
       [](std::vector<u32>& o, u64& size) { size = o[8] + 4; }, 1, {1, 2}, {7, 8}},
      {"row-offset table shorter than the frame", 3, {0, 2, 4},
       [](std::vector<u32>& o, u64&) { o.resize(4); }, 2, {1, 2}, {3, 4, 5, 6}},
      {"second row at the full height", 11, {0, 8}, [](std::vector<u32>&, u64&) {}, 1, {1, 2}, {}},
      {"row number that wraps in 32 bits", 6, {0xFFFFFFFEu, 2}, [](std::vector<u32>&, u64&) {}, 1, {3, 4}, {}},
      {"no compressed data", 12, {0, 2}, [](std::vector<u32>&, u64& size) { size = 0; }, 2, {}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<u16> values =
        lumetra::test::NoisyBayerFrame(g.fullWidth, g.fullHeight, ModeDataBits(c.mode), 11);
    const EncodedFrame enc = EncodeFrame(c.mode, g.fullWidth, g.fullHeight, values);
    std::vector<u32> offsets = enc.rowOffsets;
    u64 size = enc.data.size();
    // Runs before the data is copied, so a smaller size gives a heap block that really ends there.
    c.mutate(offsets, size);
    const ExactFrame data(enc.data, size);
    RecordingCalibration calibration;
    const Decoded d = Decode(g, c.mode, offsets, data, c.rows, 3, calibration);
    EXPECT_TRUE(d.status.geometryValid);
    EXPECT_FALSE(d.status.Ok());
    EXPECT_EQ(d.status.rejectedPairs, c.rejected);
    EXPECT_EQ(d.status.decodedPairs, c.rows.size() - c.rejected);
    EXPECT_EQ(calibration.calls.size(), c.rows.size() - c.rejected);
    ExpectFrame(d, g, c.mode, enc, c.decoded, c.zeroed);
    const std::string line = "DecodeRawRows: " + std::to_string(c.rejected) + " of " + std::to_string(c.rows.size()) +
                             " row pairs rejected";
    EXPECT_NE(d.printed.find(line), std::string::npos) << d.printed;
  }
}

TEST(DecodeRawRows, InvalidGeometryDecodesNothing) {
  const Geometry valid{40, 6, 36, 4, 1, 2};
  const EncodedFrame enc = EncodeFrame(8, valid.fullWidth, valid.fullHeight,
                                       lumetra::test::NoisyBayerFrame(valid.fullWidth, valid.fullHeight, 16, 2));
  const ExactFrame data(enc.data, enc.data.size());
  const u64 bytes = FrameBytes(valid);
  struct Case {
    const char* name;
    Geometry g;
    u64 memorySize;
    u64 memoryOffset;  // into an aligned block
  };
  // The last width needs 0xFFFFFFF0 * 2 = 0x1FFFFFFE0 bytes per row, more than 32 bits hold.
  const std::vector<Case> cases = {
      {"active area wider than the frame", {40, 6, 41, 4, 1, 0}, bytes, 0},
      {"frame memory one byte short", valid, bytes - 1, 0},
      {"frame memory misaligned", valid, bytes, 1},
      {"rows past 32 bits", {0xFFFFFFF0u, 6, 16, 4, 1, 2}, bytes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A vector of u16 starts at an aligned address, and its 16 spare bytes keep the block large
    // enough when the start moves by 1.
    std::vector<u16> block(bytes / 2 + 8, 0xA5A5);
    const std::vector<u16> before = block;
    POBitmapImageRep frame;
    RecordingCalibration calibration;
    testing::internal::CaptureStdout();
    const RawRowsStatus status =
        DecodeRawRows(frame, Pool(3), calibration, reinterpret_cast<u8*>(block.data()) + c.memoryOffset, c.memorySize,
                      enc.rowOffsets, data.data.get(), data.size, c.g.fullWidth, c.g.fullHeight, c.g.activeWidth,
                      c.g.activeHeight, c.g.top, c.g.left, 8, std::vector<u32>{0, 2});
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(status.geometryValid);
    EXPECT_EQ(status.rejectedPairs, 2u);
    EXPECT_EQ(status.decodedPairs, 0u);
    EXPECT_TRUE(frame.IsEmpty());
    EXPECT_EQ(calibration.geometryCalls, 0);
    EXPECT_TRUE(block == before) << "memory written";
    EXPECT_NE(printed.find("DecodeRawRows: invalid frame geometry"), std::string::npos);
  }
  // A null frame memory.
  POBitmapImageRep frame;
  // The geometry here is the valid one, so only the null pointer is left to refuse.
  testing::internal::CaptureStdout();
  const RawRowsStatus status = DecodeRawRows(frame, Pool(1), {}, nullptr, bytes, enc.rowOffsets, data.data.get(),
                                             data.size, 40, 6, 36, 4, 1, 2, 8, std::vector<u32>{0});
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(status.Ok());
  EXPECT_EQ(status.rejectedPairs, 1u);
}

TEST(DecodeRawRows, GarbageFramesDecodeWithinTheirRows) {
  const Geometry g{203, 20, 200, 18, 1, 2};
  const u64 size = 3000;
  const std::vector<u16> noise = lumetra::test::RandomValues(size, 8, 99);
  const std::vector<u8> bytes(noise.begin(), noise.end());
  const ExactFrame data(bytes, size);
  const std::vector<u16> offsetNoise = lumetra::test::RandomValues(g.fullHeight, 16, 5);
  std::vector<u32> offsets(g.fullHeight);
  // The remainder keeps each offset inside the data, so each line at least starts on real bytes,
  // though no encoder wrote them.
  for (u32 r = 0; r < g.fullHeight; ++r) offsets[r] = offsetNoise[r] % size;
  std::vector<u32> rows;
  for (u32 L = 0; L + 2 <= g.activeHeight; L += 2) rows.push_back(L);
  for (u32 mode : {3u, 8u, 11u, 6u, 12u, 9u, 5u, 13u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    RecordingCalibration calibration;
    const Decoded d = Decode(g, mode, offsets, data, rows, 3, calibration);
    EXPECT_TRUE(d.status.geometryValid);
    // How many lines of noise decode is not fixed, but each listed pair must be counted once, as
    // decoded or rejected.
    EXPECT_EQ(d.status.decodedPairs + d.status.rejectedPairs, rows.size());
    EXPECT_EQ(calibration.calls.size(), d.status.decodedPairs);
    // Row 0, the last row and every row's padding keep their guard bytes.
    const u64 stride = d.frame.GetStride();
    for (u64 i = 0; i < d.memory.size(); ++i) {
      const u64 r = i / stride;
      // The last pair is 16, so rows 1 to 18 of 20 may change. The 64 bytes after the frame count
      // as row 20 or later and are checked with the rest.
      const bool inRow = r >= 1 && r <= g.top + rows.back() + 1 && i % stride < 2 * u64{g.fullWidth};
      if (!inRow && d.memory[i] != kGuardByte) {
        ADD_FAILURE() << "byte " << i << " written outside the listed rows";
        break;
      }
    }
  }
}

}  // namespace
}  // namespace Vm::IC
