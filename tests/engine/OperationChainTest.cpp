/*
 * Checks which operations a COperationChain builds for given settings and input format, which
 * rectangles it gives them, and how CRawProcessor::Run carries such a chain out. Rectangles are
 * worked out from the last operation back to the first, growing by the border the next operation
 * reads. A run carves its buffers and scratch from one block of memory handed to the processor and
 * splits the work into bands over a ThreadPool, and its output must not depend on the number of
 * threads. Runs print their memory use and errors to stdout, which the tests capture and partly
 * read back.
 */
#include "engine/OperationChain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/RawProcessor.h"
#include "foundation/ThreadPool.h"
#include "support/GuardedBlock.h"

namespace Vm::IC {
namespace {

using lumetra::test::GuardedBlock;

std::vector<std::string> Names(const COperationChain& chain) {
  std::vector<std::string> names;
  for (i32 i = 0; i < chain.GetOperationCount(); ++i) names.emplace_back(chain.GetOperation(i)->GetName());
  return names;
}

CImageBuffer View(PixelFormat format) {
  // Static because the returned view still points at the pixel after the function has ended. One
  // pixel is enough, as the tests only build chains from this view and never run them.
  static u16 pixel = 0;
  CImageBuffer v;
  v.SetReference(1, 1, format, 2, reinterpret_cast<u8*>(&pixel), false);
  return v;
}

TEST(OperationChain, OperationsFollowTheSettings) {
  // Static, so that the lambdas below can name it without a capture; a capturing lambda does not
  // convert to the plain function pointer in Case. Its 6 bytes are one node of three samples, a
  // grid whose maxima are all 0.
  static u16 table[3] = {0, 0, 0};
  struct Case {
    const char* name;
    void (*configure)(CProcessingSettings&);
    PixelFormat input;
    std::vector<std::string> expected;
  };
  // The input format separates the colour chains from the focus chains. For Grey16, scale 1 gives
  // the pre-pass and 0.9 the mask.
  const std::vector<Case> cases = {
      {"full chain",
       [](CProcessingSettings& s) {
         s.noiseReductionRadius = 32;
         s.colorTable = LutDescriptor{table, 6, 0, 0, 0};
         s.outputOperation = 3;
       },
       Bayer16,
       {"CopyBayer", "ClipWarning", "BayerQuickDemosaick", "NoiseReduction", "ColorManagement", "Tetrahedral",
        "ConvertToRgb16"}},
      {"every full-scale step",
       [](CProcessingSettings& s) {
         // Each of the first five settings adds one step to the chain, in the chain's own order
         // and not in the order they are set. The sign of clarity does not matter: -0.5 adds
         // Clarity2012 just as 0.5 does in the proxy case.
         s.blackLevel = 64;
         s.clarity = -0.5f;
         s.highlightRecovery = 10;
         s.sharpening = 2;
         s.thresholdLow = 3;
         s.outputOperation = 1;
       },
       Bayer16,
       {"CopyBayer", "BayerBlackSubtract", "ClipWarning", "BayerQuickDemosaick", "Clarity2012", "LocalToneMappingV8",
        "Sharpening", "ColorManagement", "Threshold", "ConvertToBgr"}},
      {"monochrome and linear",
       [](CProcessingSettings& s) {
         // Monochrome puts CopyGtoRB in the demosaic's place. Shadow recovery adds no tone mapping
         // here and the colour table no Tetrahedral step, although both are set.
         s.monochrome = 1;
         s.linear = 1;
         s.shadowRecovery = 5;
         s.colorTable = LutDescriptor{table, 6, 0, 0, 0};
         s.outputOperation = 2;
       },
       Bayer16,
       {"CopyBayer", "ClipWarning", "CopyGtoRB", "ColorManagement", "ConvertToRgb"}},
      {"proxy only",
       [](CProcessingSettings& s) {
         // At a reduced scale CreateBaseProxy takes the place of the copy, the clip warning and
         // the demosaic; proxyOnly ends the chain before colour management and conversion.
         s.scale = 0.5f;
         s.clarity = 0.5f;
         s.proxyOnly = 1;
       },
       Bayer16,
       {"CreateBaseProxy", "Clarity2012"}},
      {"reduced, linear still tone-maps",
       [](CProcessingSettings& s) {
         s.scale = 0.25f;
         s.linear = 1;
         s.shadowRecovery = 5;
         s.outputOperation = 7;
       },
       Bayer16,
       {"CreateBaseProxy", "LocalToneMappingV8", "ColorManagement", "Convert"}},
      {"focus pre-pass", [](CProcessingSettings&) {}, Grey16, {"CopyGrey", "FindHighFreq"}},
      {"focus mask", [](CProcessingSettings& s) { s.scale = 0.9f; }, Grey16, {"FocusMask"}},
  };
  for (const Case& c : cases) {
    CProcessingSettings s;
    s.sharpening = 0;
    c.configure(s);
    // Only the constructor runs inside the capture: it prints the threshold line itself, before
    // any operation is run.
    testing::internal::CaptureStdout();
    COperationChain chain(s, View(c.input));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Names(chain), c.expected) << c.name;
    const bool threshold = s.thresholdHigh > 0 || s.thresholdLow > 0;
    EXPECT_EQ(out, threshold ? std::string(kThresholdLine) : std::string()) << c.name;
    if (s.linear) {
      EXPECT_EQ(s.colorMatrix, (std::vector<f32>{1, 0, 0, 0, 1, 0, 0, 0, 1})) << c.name;
    }
  }
}

TEST(OperationChain, RectanglesAndBorders) {
  static u16 table[3] = {0, 0, 0};
  CProcessingSettings s;
  s.noiseReductionRadius = 32;
  s.colorTable = LutDescriptor{table, 6, 0, 0, 0};
  s.outputOperation = 3;
  // The fields are top, left, width, height. Rows 5 to 55 widen to 4 to 56 and columns 3 to 103 to
  // 2 to 104, which gives the 102 x 52 cover below.
  s.processingRect = ImageRect{5, 3, 100, 50};
  COperationChain chain(s, View(Bayer16));
  ASSERT_EQ(chain.GetOperationCount(), 7);
  EXPECT_EQ(chain.GetRect(6), (ImageRect{4, 2, 102, 52}));  // even-aligned cover of the rectangle
  EXPECT_EQ(chain.GetOutputRect(), (ImageRect{38, 38, 102, 52}));  // demosaic 6 + noise reduction 32
  // The demosaic reads its border beyond the rectangle noise reduction needs.
  EXPECT_EQ(chain.GetRect(2), (ImageRect{4 - 32u, 2 - 32u, 102 + 64, 52 + 64}));
  // The first rectangle reaches 38 further than the last on each side, so it is 178 x 128, and its
  // top, 4 - 38 = -34, is held wrapped in a u32.
  EXPECT_EQ(chain.GetRect(0), (ImageRect{4 - 38u, 2 - 38u, 102 + 76, 52 + 76}));
  EXPECT_EQ(chain.GetRectWithBorders(3), (ImageRect{38, 38, 102, 52}));
  EXPECT_EQ(chain.GetRectWithBorders(0), chain.GetRectWithBorders(1));

  CProcessingSettings grey;
  COperationChain focus(grey, View(Grey16));
  // FindHighFreq's border differs by axis: 42 columns but only 3 rows.
  EXPECT_EQ(focus.GetOutputRect().left, 42u);
  EXPECT_EQ(focus.GetOutputRect().top, 3u);

  CProcessingSettings proxy;
  proxy.scale = 0.5f;
  proxy.proxyOnly = 1;
  proxy.clarity = 1;
  proxy.processingRect = ImageRect{0, 0, 1001, 667};
  COperationChain reduced(proxy, View(Bayer16));
  // Operation 0 reads the full-resolution frame, so its rectangle stays unscaled. Operation 1
  // works at the reduced scale, where 500.5 and 333.5 become 501 and 334.
  EXPECT_EQ(reduced.GetRect(0), (ImageRect{0, 0, 1001, 667}));
  EXPECT_EQ(reduced.GetRect(1), (ImageRect{0, 0, 501, 334}));

  // A chain of one operation writes its output at (0, 0) of the output
  // buffer, without a border, wherever its rectangle lies.
  CProcessingSettings mask;
  mask.scale = 0.9f;
  mask.processingRect = ImageRect{10, 20, 100, 50};
  COperationChain focusMask(mask, View(Grey16));
  ASSERT_EQ(Names(focusMask), std::vector<std::string>{"FocusMask"});
  EXPECT_EQ(focusMask.GetRect(0), (ImageRect{10, 20, 100, 50}));
  EXPECT_EQ(focusMask.GetRectWithBorders(0), (ImageRect{0, 0, 100, 50}));
  EXPECT_EQ(focusMask.GetOutputRect(), (ImageRect{0, 0, 100, 50}));

  CProcessingSettings alone;
  alone.scale = 0.5f;
  alone.proxyOnly = 1;
  // The start at 7, 9 is dropped: the input and the output rectangle both begin at 0, 0, and only
  // the size is carried over.
  alone.processingRect = ImageRect{7, 9, 101, 67};
  COperationChain proxyAlone(alone, View(Bayer16));
  ASSERT_EQ(Names(proxyAlone), std::vector<std::string>{"CreateBaseProxy"});
  EXPECT_EQ(proxyAlone.GetRect(0), (ImageRect{0, 0, 101, 67}));  // it reads the full-resolution frame
  EXPECT_EQ(proxyAlone.GetOutputRect(), (ImageRect{0, 0, 51, 34}));
}

// The reduced chain scales the processing rectangle's fields as signed
// numbers: a rectangle that starts above and left of the frame starts above
// and left of it at the reduced scale too, not near 2^31.
TEST(OperationChain, ReducedRectanglesScaleSignedPositions) {
  CProcessingSettings s;
  s.scale = 0.25f;
  s.proxyOnly = 1;
  s.clarity = 1;
  // The border is 4 across and 6 down, so top is 2 - 6 and left 0 - 4, both -4, and the size is 16
  // + 8 by 12 + 12. A quarter of that is -1, -1, 6, 6.
  s.processingRect = GrownRect(ImageRect{2, 0, 16, 12}, 4, 6);  // {-4, -4, 24, 24}
  COperationChain chain(s, View(Bayer16));
  ASSERT_EQ(Names(chain), (std::vector<std::string>{"CreateBaseProxy", "Clarity2012"}));
  const ImageRect last = chain.GetRect(1);
  EXPECT_EQ(static_cast<i32>(last.top), -1);
  EXPECT_EQ(static_cast<i32>(last.left), -1);
  EXPECT_EQ(last.width, 6u);
  EXPECT_EQ(last.height, 6u);
}

// A full-resolution proxy-only run of a colour sensor without noise reduction
// is three operations: CopyBayer, ClipWarning, BayerQuickDemosaick (border 6).
// The rectangles, worked backwards from the last one by hand; origins are
// u32 fields holding negative values.
TEST(OperationChain, ThreeOperationRectanglesComputedBackwards) {
  constexpr u32 kMinus = 0;  // u32 arithmetic: kMinus - n is -n
  struct Case {
    ImageRect processing;
    ImageRect last;     // even-aligned cover of the processing rectangle
    ImageRect first;    // the demosaic's input grown by its border; ClipWarning and CopyBayer add none
  };
  // In the third case rows run from -3 to 5 and columns from -1 to 9. The even cover is -4 to 6
  // and -2 to 10, so 12 wide and 10 high, and the border of 6 then gives -10, -8, 24, 22.
  const std::vector<Case> cases = {
      {{5, 3, 100, 50}, {4, 2, 102, 52}, {4 - 6u, 2 - 6u, 114, 64}},
      {{0, 0, 64, 48}, {0, 0, 64, 48}, {kMinus - 6, kMinus - 6, 76, 60}},
      // An odd negative origin rounds down: -3 to -4, -1 to -2.
      {{kMinus - 3, kMinus - 1, 10, 8}, {kMinus - 4, kMinus - 2, 12, 10}, {kMinus - 10, kMinus - 8, 24, 22}},
      {{7, 8, 9, 1}, {6, 8, 10, 2}, {0, 2, 22, 14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.processing.top << " " << c.processing.left);
    CProcessingSettings s;
    s.sharpening = 0;
    s.noiseReductionRadius = 0;
    // At scale 1 proxyOnly stops the chain after the demosaic, which is why the output format
    // checked below is Rgb16.
    s.proxyOnly = 1;
    s.processingRect = c.processing;
    COperationChain chain(s, View(Bayer16));
    ASSERT_EQ(Names(chain), (std::vector<std::string>{"CopyBayer", "ClipWarning", "BayerQuickDemosaick"}));
    EXPECT_EQ(chain.GetRect(2), c.last);
    EXPECT_EQ(chain.GetRect(1), c.first);
    EXPECT_EQ(chain.GetRect(0), c.first);
    EXPECT_EQ(chain.GetRect(7), c.last);   // indices are clamped
    EXPECT_EQ(chain.GetRect(-2), c.first);
    // Borders summed from operation 1 on: 0, 0, 6. Operations 0 and 1 write
    // the demosaic's input at (0, 0); the demosaic writes 6 in.
    const ImageRect inner{0, 0, c.first.width, c.first.height};
    EXPECT_EQ(chain.GetRectWithBorders(0), inner);
    EXPECT_EQ(chain.GetRectWithBorders(1), inner);
    EXPECT_EQ(chain.GetRectWithBorders(2), (ImageRect{6, 6, c.last.width, c.last.height}));
    EXPECT_EQ(chain.GetOutputRect(), (ImageRect{6, 6, c.last.width, c.last.height}));
    EXPECT_EQ(chain.GetOutputFormat(), Rgb16);
  }
}

// frame_ owns the pixels and in_ only points at them, so frame_ must not be resized after
// MakeInput; overwriting its elements in place is fine.
class RawProcessorRun : public testing::Test {
 protected:
  // A flat grey Bayer frame of w x h.
  void MakeInput(u32 w, u32 h, u16 value) {
    frame_.assign(u64{w} * h, value);
    in_.SetReference(w, h, Bayer16, w * 2, reinterpret_cast<u8*>(frame_.data()), false);
  }
  std::vector<u16> frame_;
  CImageBuffer in_;
};

TEST_F(RawProcessorRun, RefusalsAndMemoryShortage) {
  MakeInput(64, 48, 1000);
  CProcessingSettings s;
  s.processingRect = ImageRect{0, 0, 64, 48};
  s.outputOperation = 3;
  ThreadPool pool("Test", 2);
  AbortFlag abort{0};
  CImageBuffer out;
  testing::internal::CaptureStdout();
  // Four runs that must be refused: no memory, no abort flag, an odd address, and a block too
  // small for the buffers. The second and third blocks are just as small, yet those runs must
  // still report their own errors.
  CRawProcessor(nullptr, 0).Run(in_, out, nullptr, nullptr, nullptr, s, pool, &abort, nullptr);
  std::vector<u8> memory(4096 + 4);
  CRawProcessor(memory.data(), 4096).Run(in_, out, nullptr, nullptr, nullptr, s, pool, nullptr, nullptr);
  CRawProcessor(memory.data() + 1, 4096).Run(in_, out, nullptr, nullptr, nullptr, s, pool, &abort, nullptr);
  CRawProcessor(memory.data(), 4096).Run(in_, out, nullptr, nullptr, nullptr, s, pool, &abort, nullptr);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_NE(text.find(kRunAllocError), std::string::npos);
  EXPECT_NE(text.find(kRunAbortError), std::string::npos);
  EXPECT_NE(text.find(kRunAlignError), std::string::npos);
  EXPECT_NE(text.find("Vm::IC::CRawProcessor::Run:: Out of memory: "), std::string::npos) << text;
  EXPECT_NE(text.find("  4096\n"), std::string::npos) << text;
}

TEST_F(RawProcessorRun, AnOperationShortOfScratchFailsTheRun) {
  MakeInput(64, 48, 1000);
  CProcessingSettings s;
  s.processingRect = ImageRect{0, 0, 64, 48};
  s.outputOperation = 3;
  ThreadPool pool("Test", 2);
  AbortFlag abort{0};
  std::vector<u8> memory((8u << 20) + 32);
  // Rounds the start up to a multiple of 32, using the 32 spare bytes allocated above. A remainder
  // of 16 moves it on by 16; for a remainder of 0 the outer % turns 32 into 0, so an aligned block
  // stays where it is.
  u8* aligned = memory.data() + (32 - reinterpret_cast<uintptr_t>(memory.data()) % 32) % 32;
  CImageBuffer out;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(CRawProcessor(aligned, 8u << 20).Run(in_, out, nullptr, nullptr, nullptr, s, pool, &abort, nullptr));
  const std::string first = testing::internal::GetCapturedStdout();
  // The buffers alone, and 4 KiB of scratch for the two bands.
  size_t used = 0, size = 0;
  // Skips the 9 characters of the label and reads the bytes used by the buffers, then the size of
  // the block.
  ASSERT_EQ(std::sscanf(first.c_str() + first.find("Memused: ") + 9, "%zu %zu", &used, &size), 2) << first;
  testing::internal::CaptureStdout();
  CImageBuffer small;
  EXPECT_FALSE(CRawProcessor(aligned, used + 4096).Run(in_, small, nullptr, nullptr, nullptr, s, pool, &abort, nullptr));
  const std::string second = testing::internal::GetCapturedStdout();
  // The search is case-sensitive: the lower-case text is an operation's own scratch message, while
  // a shortage of buffer memory prints "Out of memory" with a capital.
  EXPECT_NE(second.find("out of memory"), std::string::npos) << second;
}

TEST_F(RawProcessorRun, AbortBeforeTheRunLeavesTheOutputAsCarved) {
  MakeInput(64, 48, 1000);
  CProcessingSettings s;
  s.processingRect = ImageRect{0, 0, 64, 48};
  s.outputOperation = 3;
  ThreadPool pool("Test", 2);
  AbortFlag abort{1};
  // The fill makes a write visible. The abort flag is already set when the run starts, so the
  // output buffer is carved from this block but must still hold 0xA5 throughout.
  std::vector<u8> memory((8u << 20) + 32, 0xA5);
  u8* aligned = memory.data() + (32 - reinterpret_cast<uintptr_t>(memory.data()) % 32) % 32;
  CImageBuffer out;
  testing::internal::CaptureStdout();
  CRawProcessor(aligned, 8u << 20).Run(in_, out, nullptr, nullptr, nullptr, s, pool, &abort, nullptr);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(out.GetData(), nullptr);
  for (u32 i = 0; i < out.GetMemorySize(); ++i) ASSERT_EQ(out.GetData()[i], 0xA5) << i;
}

TEST_F(RawProcessorRun, GreyFrameDevelopsToGreyAndBandsDoNotMatter) {
  MakeInput(96, 80, 8000);
  std::vector<std::vector<u8>> results;
  // The pool's size sets how the image is split into bands. One thread gives the result that the
  // runs with 3 and 16 must match byte for byte.
  for (u32 threads : {1u, 3u, 16u}) {
    CProcessingSettings s;
    s.processingRect = ImageRect{0, 0, 96, 80};
    s.outputOperation = 3;
    s.sharpening = 1;
    ThreadPool pool("Test", threads);
    AbortFlag abort{0};
    std::vector<u8> memory((32u << 20) + 32);
    u8* aligned = memory.data() + (32 - reinterpret_cast<uintptr_t>(memory.data()) % 32) % 32;
    CImageBuffer out, mask;
    testing::internal::CaptureStdout();
    CRawProcessor(aligned, 32u << 20).Run(in_, out, &mask, nullptr, nullptr, s, pool, &abort, nullptr);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.GetRoiWidth(), 96u);
    ASSERT_EQ(out.GetRoiHeight(), 80u);
    std::vector<u8> pixels;
    // Rows are copied one by one, 6 bytes a pixel, because the stride may be longer than a row and
    // the bytes between rows are not part of the result.
    for (u32 y = 0; y < 80; ++y) {
      const u8* row = out.GetRoiData() + u64{y} * out.GetStride();
      pixels.insert(pixels.end(), row, row + 96 * 6);
    }
    // Neutral input, identity matrix and gains: every pixel is grey.
    for (size_t i = 0; i < pixels.size(); i += 6) {
      u16 r, g, b;
      std::memcpy(&r, &pixels[i], 2);
      std::memcpy(&g, &pixels[i + 2], 2);
      std::memcpy(&b, &pixels[i + 4], 2);
      ASSERT_EQ(r, g) << i;
      ASSERT_EQ(g, b) << i;
      // Rules out a black image, which would pass both equality checks above.
      ASSERT_GT(g, 0);
    }
    results.push_back(std::move(pixels));
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST_F(RawProcessorRun, TooLittleMemoryFailsWithoutWritingOutsideIt) {
  MakeInput(64, 48, 1000);
  // Each run gets a new record, so nothing a run does to its settings can reach the next.
  const auto settings = [] {
    CProcessingSettings s;
    s.processingRect = ImageRect{0, 0, 64, 48};
    s.outputOperation = 3;
    return s;
  };
  ThreadPool pool("Test", 3);
  AbortFlag abort{0};
  // The memory the buffers need, from a run that has plenty.
  GuardedBlock plenty(8u << 20);
  CImageBuffer out, mask;
  CProcessingSettings s = settings();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(CRawProcessor(plenty.block, plenty.size).Run(in_, out, &mask, nullptr, nullptr, s, pool, &abort, nullptr));
  const std::string text = testing::internal::GetCapturedStdout();
  size_t used = 0, size = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + text.find("Memused: ") + 9, "%zu %zu", &used, &size), 2) << text;
  EXPECT_TRUE(plenty.GuardsIntact());

  // Short of the buffers by 1 byte, by half, and with the buffers but only a
  // few bytes of scratch per band: each run fails and touches nothing outside.
  for (const size_t blockSize : {used - 1, used / 2, used + 3 * 64}) {
    SCOPED_TRACE(blockSize);
    GuardedBlock tight(blockSize);
    CImageBuffer tightOut, tightMask;
    CProcessingSettings t = settings();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(
        CRawProcessor(tight.block, tight.size).Run(in_, tightOut, &tightMask, nullptr, nullptr, t, pool, &abort, nullptr));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(tight.GuardsIntact());
  }
}

// A frame of random values, so that any difference in how the bands split
// the work would show.
TEST_F(RawProcessorRun, RandomFrameIsBitIdenticalForEveryPoolSize) {
  constexpr u32 kW = 136, kH = 104;
  MakeInput(kW, kH, 0);
  // The fixed seed gives the same frame for every pool size. The multiplication wraps modulo 2^32,
  // which is defined for u32, and the upper 16 bits are used because the low bits of such a
  // generator repeat after short periods.
  u32 state = 12345;
  for (u16& v : frame_) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<u16>(state >> 16);
  }
  std::vector<std::vector<u8>> results;
  for (u32 threads : {1u, 3u, 16u}) {
    SCOPED_TRACE(threads);
    CProcessingSettings s;
    // Starts 6 rows down and 4 columns in, so the demosaic's border of 6 already reaches past the
    // frame's left edge. 2 rows and 8 columns remain at the far ends.
    s.processingRect = ImageRect{6, 4, kW - 12, kH - 8};
    s.outputOperation = 3;
    s.sharpening = 1.5f;
    s.noiseReductionRadius = 8;
    s.blackLevel = 64;
    s.saturation = 20;
    // Each row adds up to 1, which keeps greys grey, while the terms off the diagonal mix the
    // channels.
    s.colorMatrix = {1.2f, -0.1f, -0.1f, -0.2f, 1.3f, -0.1f, 0.0f, -0.3f, 1.3f};
    ThreadPool pool("Test", threads);
    AbortFlag abort{0};
    GuardedBlock memory(32u << 20);
    CImageBuffer out, mask;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(CRawProcessor(memory.block, memory.size).Run(in_, out, &mask, nullptr, nullptr, s, pool, &abort, nullptr));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(memory.GuardsIntact());
    std::vector<u8> pixels;
    for (u32 y = 0; y < out.GetRoiHeight(); ++y) {
      const u8* row = out.GetRoiData() + u64{y} * out.GetStride();
      pixels.insert(pixels.end(), row, row + u64{out.GetRoiWidth()} * 6);
    }
    // The mask has one byte a pixel. It is appended to the image, so that one comparison covers
    // both outputs.
    for (u32 y = 0; y < mask.GetRoiHeight(); ++y) {
      const u8* row = mask.GetRoiData() + u64{y} * mask.GetStride();
      pixels.insert(pixels.end(), row, row + mask.GetRoiWidth());
    }
    results.push_back(std::move(pixels));
  }
  // Three empty results would compare equal as well.
  ASSERT_FALSE(results[0].empty());
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST_F(RawProcessorRun, OperationTimerSeesEachOperationOnceInOrderAndChangesNothing) {
  MakeInput(64, 48, 3000);
  CProcessingSettings s;
  s.processingRect = ImageRect{0, 0, 64, 48};
  // An 8-bit output: every operation of its chain runs (the 16-bit output's
  // final copy is left out, see RawProcessorTest).
  s.outputOperation = kOutputRgb8;
  s.sharpening = 1;
  ThreadPool pool("Test", 3);
  std::vector<u8> memory((16u << 20) + 32);
  u8* aligned = memory.data() + (32 - reinterpret_cast<uintptr_t>(memory.data()) % 32) % 32;
  auto run = [&](bool timed, std::vector<std::string>& names) {
    // A new processor for each run, so the timer set for the first is not carried into the second;
    // both work in the same memory block.
    CRawProcessor processor(aligned, 16u << 20);
    if (timed) {
      processor.SetOperationTimer([&](const char* name, i64 microseconds) {
        EXPECT_GE(microseconds, 0) << name;
        names.emplace_back(name);
      });
    }
    AbortFlag abort{0};
    CImageBuffer out;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(processor.Run(in_, out, nullptr, nullptr, nullptr, s, pool, &abort, nullptr));
    testing::internal::GetCapturedStdout();
    std::vector<u8> pixels;
    for (u32 y = 0; y < out.GetRoiHeight(); ++y) {
      const u8* row = out.GetRoiData() + u64{y} * out.GetStride();
      pixels.insert(pixels.end(), row, row + u64{out.GetRoiWidth()} * out.GetBytesPerPixel());
    }
    return pixels;
  };
  std::vector<std::string> names, none;
  const std::vector<u8> timed = run(true, names);
  const std::vector<u8> untimed = run(false, none);
  // The expected names come from a chain built anew from the same settings and input, so a step
  // that is skipped, repeated or timed out of order shows up here.
  EXPECT_EQ(names, Names(COperationChain(s, in_)));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(timed, untimed);
}

}  // namespace
}  // namespace Vm::IC
