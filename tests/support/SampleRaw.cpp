/*
 * Renders synthetic Bayer frames and packs them as raw files held in memory. Both public builders
 * follow one path: 16-bit samples placed above the black level, shifted down to the mode's bit
 * depth, encoded by EncodeFrame, then described by SampleCapture. BuildSampleRaw draws its own
 * noisy scene on several threads and wraps the directory as the MakerNote of a TIFF;
 * BuildMosaicRaw takes a caller's picture and returns the directory bare. Encoding has to come
 * before SampleCapture, which stores the frame's data and row offsets together.
 */
#include "support/SampleRaw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "support/CalibrationBlobWriter.h"
#include "support/CalibrationInputs.h"
#include "support/CaptureFormatWriter.h"
#include "support/LineEncoder.h"
#include "support/RawContainers.h"
#include "support/TiffBuilder.h"

namespace lumetra::test {

namespace {

struct Rgb {
  f64 r, g, b;
};

// Scene-referred linear colour of the synthetic scene at (u, v) in [0, 1).
Rgb Scene(f64 u, f64 v) {
  // Later blocks overwrite earlier ones: sky or meadow first, then the chart, then the wedge of
  // lines. Reordering them changes the picture where they overlap.
  Rgb c;
  if (v < 0.55) {
    // Sky: deeper blue at the top, pale towards the horizon.
    const f64 t = v / 0.55;
    c = {0.10 + 0.35 * t, 0.22 + 0.33 * t, 0.55 + 0.15 * t};
    const f64 du = u - 0.80, dv = v - 0.16;
    const f64 d = std::sqrt(du * du + dv * dv);
    if (d < 0.05) c = {1.6, 1.5, 1.3};  // the sun, clipped in the raw frame
    else if (d < 0.12) {
      // Runs from 1 at the disc's edge to 0 at distance 0.12, so the halo fades into the sky
      // without a step; at 0.085 it is 0.5.
      const f64 glow = (0.12 - d) / 0.07;
      c = {c.r + 0.5 * glow, c.g + 0.45 * glow, c.b + 0.3 * glow};
    }
  } else {
    // Meadow with a gentle texture and a path.
    const f64 t = (v - 0.55) / 0.45;
    const f64 texture = 0.04 * std::sin(u * 180.0) * std::sin(v * 230.0);
    c = {0.12 + 0.10 * t + texture, 0.22 + 0.12 * t + texture, 0.06 + 0.04 * t};
    if (std::fabs(u - 0.5 - 0.3 * (v - 0.55)) < 0.02 + 0.06 * t) c = {0.42, 0.36, 0.28};
  }
  // A chart of coloured patches.
  const f64 cu = (u - 0.06) / 0.36, cv = (v - 0.62) / 0.30;
  // The bounds keep px within 0 to 5 and py within 0 to 3, so the patch index below stays within 0
  // to 23.
  if (cu >= 0 && cu < 1 && cv >= 0 && cv < 1) {
    static const Rgb patches[24] = {
        {0.17, 0.08, 0.06}, {0.55, 0.32, 0.24}, {0.12, 0.19, 0.34}, {0.10, 0.15, 0.06}, {0.24, 0.22, 0.43},
        {0.13, 0.50, 0.41}, {0.68, 0.20, 0.03}, {0.07, 0.10, 0.40}, {0.53, 0.08, 0.12}, {0.10, 0.04, 0.14},
        {0.35, 0.50, 0.05}, {0.75, 0.36, 0.02}, {0.03, 0.05, 0.29}, {0.07, 0.29, 0.07}, {0.42, 0.03, 0.04},
        {0.84, 0.58, 0.01}, {0.50, 0.08, 0.30}, {0.00, 0.24, 0.38}, {0.89, 0.89, 0.87}, {0.58, 0.59, 0.59},
        {0.35, 0.36, 0.36}, {0.19, 0.19, 0.19}, {0.09, 0.09, 0.09}, {0.03, 0.03, 0.03}};
    const int px = static_cast<int>(cu * 6), py = static_cast<int>(cv * 4);
    const f64 fu = cu * 6 - px, fv = cv * 4 - py;
    // Leaves a dark frame of 8 % of a cell on each side of a patch. At cu = 0.5, cu * 6 is 3.0, so
    // fu is 0 and the pixel falls in the gap.
    c = (fu > 0.08 && fu < 0.92 && fv > 0.08 && fv < 0.92) ? patches[py * 6 + px] : Rgb{0.02, 0.02, 0.02};
  }
  // A wedge of fine lines for sharpness.
  if (u > 0.62 && u < 0.92 && v > 0.70 && v < 0.74) {
    // Frequency grows with u and also multiplies u, so the lines tighten faster than freq alone
    // suggests: about 432 cycles per unit of u at the left end and 792 at the right, or some 2
    // pixels per cycle in a 1600-pixel frame.
    const f64 freq = 60 + 600 * (u - 0.62);
    const f64 s = std::sin(u * freq * 6.2831853) > 0 ? 0.8 : 0.05;
    c = {s, s, s};
  }
  return c;
}

// A small deterministic generator for the noise.
struct Random {
  // Must not be zero: the shifts and xors below would then return zero forever.
  u64 state;
  f64 Uniform() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Keeps the top 53 bits and divides by 2^53, giving a value in [0, 1) that a double holds
    // exactly.
    return static_cast<f64>(state >> 11) / 9007199254740992.0;
  }
  // Box-Muller transform of two uniform draws. The floor on the first keeps the logarithm finite
  // and limits the result to about 7.4 standard deviations.
  f64 Gaussian() {
    const f64 a = std::max(Uniform(), 1e-12), b = Uniform();
    return std::sqrt(-2.0 * std::log(a)) * std::cos(6.283185307179586 * b);
  }
};

constexpr f64 kWhiteBalance[3] = {2.0, 1.0, 1.55};  // scene to sensor: divided by these

constexpr u16 kPointDefect = 129;

// Gain maps on a 32-pixel grid over the active area (Q13 cells: 8192 is
// unity): a vignetting correction rising to +30 % in the corners and a
// slight colour shading across the frame; and one defect pixel in about
// every 50,000, at positions from the seed.
std::vector<u8> SampleCalibrationBlob(const SampleRawOptions& o) {
  const GainMapGeometry grid{static_cast<u16>(o.marginLeft), static_cast<u16>(o.marginTop),
                             static_cast<u16>(o.activeWidth), static_cast<u16>(o.activeHeight), 32, 32};
  // Rounded up, so a partial cell at the right or bottom edge still gets a gain: 1600 x 1200 gives
  // 50 x 38 cells, the last row only half covered.
  const u32 columns = (o.activeWidth + 31) / 32, rows = (o.activeHeight + 31) / 32;
  std::vector<u16> luma, chromaA, chromaB;
  for (u32 y = 0; y < rows; ++y) {
    for (u32 x = 0; x < columns; ++x) {
      const f64 u = (x + 0.5) / columns - 0.5, v = (y + 0.5) / rows - 0.5;
      // u and v are cell centres measured from the middle of the frame, so the full +30 % is
      // approached but not reached: the corner cell of a 50 x 38 grid gets 10537, about +28.6 %.
      luma.push_back(static_cast<u16>(std::lround(8192.0 * (1.0 + 0.6 * (u * u + v * v)))));
      chromaA.push_back(static_cast<u16>(std::lround(8192.0 * (1.0 + 0.03 * u))));
      chromaB.push_back(static_cast<u16>(std::lround(8192.0 * (1.0 - 0.03 * v))));
    }
  }
  std::vector<BlobDefect> defects;
  Random rng{o.seed * 0x2545F4914F6CDD1Dull + 7};
  // Widened before multiplying to avoid 32-bit overflow. 1600 x 1200 gives 38 defects; an active
  // area below 50,000 pixels gives none.
  const u64 count = u64{o.activeWidth} * o.activeHeight / 50000;
  for (u64 i = 0; i < count; ++i) {
    // Positions count from the full frame's corner, margins included. Nothing rejects a position
    // drawn twice.
    const u32 x = o.marginLeft + static_cast<u32>(rng.Uniform() * o.activeWidth);
    const u32 y = o.marginTop + static_cast<u32>(rng.Uniform() * o.activeHeight);
    defects.push_back({static_cast<u16>(x), static_cast<u16>(y), kPointDefect, 0});
  }
  CalibrationBlobWriter writer;
  writer.GainMap(1035, grid, Q15ChromaCells(chromaA, chromaB)).GainMap(1040, grid, Q15Cells(luma)).Defects(defects);
  return writer.Build();
}

// The capture-format directory of a sample: geometry, gains, balance,
// identity matrix, the frame and its row offsets, lens and body texts.
CaptureFormatWriter SampleCapture(const SampleRawOptions& o, u32 width, u32 height, const EncodedFrame& frame) {
  CaptureFormatWriter capture(false);
  const f32 balance[3] = {static_cast<f32>(kWhiteBalance[0]), static_cast<f32>(kWhiteBalance[1]),
                          static_cast<f32>(kWhiteBalance[2])};
  const f32 matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // Floats are copied byte for byte, so they enter the file in the host's byte order.
  std::vector<u8> balanceBytes(12), matrixBytes(36);
  std::memcpy(balanceBytes.data(), balance, 12);
  std::memcpy(matrixBytes.data(), matrix, 36);
  const f32 pitch[2] = {3.76f, 3.76f};
  std::vector<u8> pitchBytes(8);
  std::memcpy(pitchBytes.data(), pitch, 8);
  // Tags 264 and 265 hold the full frame size, and 266 to 269 place the active area inside it. The
  // offsets in tag 540 belong to the data in tag 271, so both must come from the same EncodeFrame
  // call.
  capture.Value(256, o.orientation)
      .Text(258, "LX00421337")
      .Value(259, o.sensorType)
      .Value(261, 200)
      .Data(262, 4, matrixBytes)
      .Data(263, 4, balanceBytes)
      .Value(264, width)
      .Value(265, height)
      .Value(266, o.marginLeft)
      .Value(267, o.marginTop)
      .Value(268, o.activeWidth)
      .Value(269, o.activeHeight)
      .Value(270, o.mode)
      .Data(271, 1, frame.data)
      .Value(275, 4711)
      .Value(523, 1)
      .Value(524, 1)
      .Float(581, 1.0f)
      .U32s(540, frame.rowOffsets)
      .Value(541, o.blackLevel)
      .Data(559, 4, pitchBytes)
      .Text(769, "2.1.0")
      .Float(1025, 4.0f)
      .Float(1044, 2.97f)  // APEX apertures: f/2.8
      .Float(1045, 2.97f)
      .Float(1046, 35.0f)
      .Float(1047, 35.0f)
      .Text(1042, "Sample 35mm F2.8")
      .Text(1328, "LS00815");
  // A supplied blob wins even when it is empty, since only its presence is tested. With neither
  // option set, tag 272 is left out.
  if (o.calibrationBlob) {
    capture.Data(272, 1, *o.calibrationBlob);
  } else if (o.withCalibration) {
    capture.Data(272, 1, SampleCalibrationBlob(o));
  }
  return capture;
}

}  // namespace

std::string SampleXmpPacket() {
  return "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
         "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
         " <rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
         "  <rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/'>\n"
         "   <exif:GPSLatitude>47,22.5012N</exif:GPSLatitude>\n"
         "   <exif:GPSLongitude>8,32.1203E</exif:GPSLongitude>\n"
         "   <exif:GPSAltitude>4521/10</exif:GPSAltitude>\n"
         "   <exif:GPSTimeStamp>10:22:31</exif:GPSTimeStamp>\n"
         "   <exif:GPSDateStamp>2026-12-18</exif:GPSDateStamp>\n"
         "  </rdf:Description>\n"
         " </rdf:RDF>\n"
         "</x:xmpmeta>\n"
         "<?xpacket end='w'?>";
}

std::vector<u8> BuildSampleRaw(const SampleRawOptions& o) {
  const u32 width = o.marginLeft + o.activeWidth + o.marginRight;
  const u32 height = o.marginTop + o.activeHeight + o.marginBottom;
  // hardware_concurrency may return 0, which would otherwise divide by zero when the rows are
  // split.
  const u32 threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  const f64 white = 65535.0 - o.blackLevel;
  std::vector<u16> samples(u64{width} * height);

  // Rows are rendered in bands; every row has its own noise stream, so the
  // result does not depend on the number of threads.
  auto render = [&](u32 first, u32 last) {
    for (u32 y = first; y < last; ++y) {
      Random rng{(o.seed * 0x9E3779B97F4A7C15ull) ^ (u64{y} * 0xD1B54A32D192ED03ull) ^ 0x5DEECE66Dull};
      // Discards the first draws, which still resemble the seed.
      for (int i = 0; i < 4; ++i) rng.Uniform();
      for (u32 x = 0; x < width; ++x) {
        // Margin pixels keep a signal of 0 and so hold the black level plus noise with a deviation
        // of 6.
        f64 signal = 0;
        if (x >= o.marginLeft && y >= o.marginTop && x < o.marginLeft + o.activeWidth &&
            y < o.marginTop + o.activeHeight) {
          const f64 u = (x - o.marginLeft + 0.5) / o.activeWidth;
          const f64 v = (y - o.marginTop + 0.5) / o.activeHeight;
          const Rgb c = Scene(u, v);
          // Parity counts from the active area's corner, so the pattern starts on red there
          // whatever the margins are.
          const u32 site = ((y - o.marginTop) & 1) * 2 + ((x - o.marginLeft) & 1);  // 0 R, 1 G, 2 G, 3 B
          const f64 value = site == 0 ? c.r / kWhiteBalance[0] : site == 3 ? c.b / kWhiteBalance[2] : c.g;
          // White in the scene lands at 90 % of the range. The sun's green, 1.5 * 0.9 = 1.35,
          // clips, while its red, 1.6 / 2.0 * 0.9 = 0.72, does not.
          signal = std::max(0.0, value) * 0.9 * white;
        }
        // Variance is a fixed 36 plus a part proportional to the signal: deviation 6 in the dark,
        // about 190 at a signal of 40,000. Each pixel, margins included, takes one Gaussian, so
        // the noise follows full-frame positions.
        const f64 noise = std::sqrt(36.0 + 0.9 * signal) * rng.Gaussian();
        const f64 raw = std::round(o.blackLevel + signal + noise);
        samples[u64{y} * width + x] = static_cast<u16>(std::clamp(raw, 0.0, 65535.0));
      }
    }
  };
  {
    std::vector<std::thread> pool;
    // Rounded up so that all rows are covered; with more threads than rows, the surplus bands come
    // out empty and start no thread. Bands share no rows, so writing to samples needs no lock.
    const u32 per = (height + threads - 1) / threads;
    for (u32 t = 0; t < threads; ++t) {
      const u32 first = std::min(height, t * per), last = std::min(height, first + per);
      if (first < last) pool.emplace_back(render, first, last);
    }
    for (auto& th : pool) th.join();
  }

  const u32 bits = ModeDataBits(o.mode);
  if (bits < 16) {
    // Tag 541 keeps the unshifted black level: in a 14-bit mode, 1024 is stored there while the
    // samples sit around 256.
    for (u16& s : samples) s = static_cast<u16>(s >> (16 - bits));
  }
  EncodedFrame frame = EncodeFrame(o.mode, width, height, samples, threads);
  // The minimum stops the size from wrapping below zero; a cut longer than the frame leaves it
  // empty.
  frame.data.resize(frame.data.size() - std::min<u64>(o.frameTruncation, frame.data.size()));

  const CaptureFormatWriter capture = SampleCapture(o, width, height, frame);

  TiffIfd ifd0("rgb");
  if (o.withThumbnail) {
    // A thumbnail rendered from the same scene, 160 pixels wide.
    const u16 tw = 160, th = static_cast<u16>(std::max<u32>(1, 160 * o.activeHeight / o.activeWidth));
    RgbImage thumb;
    thumb.width = tw;
    thumb.height = th;
    for (u16 y = 0; y < th; ++y)
      for (u16 x = 0; x < tw; ++x) {
        const Rgb c = Scene((x + 0.5) / tw, (y + 0.5) / th);
        // Plain 1/2.2 gamma on the scene's own colour, without noise or sensor balance; 0.5
        // becomes 186.
        for (f64 ch : {c.r, c.g, c.b})
          thumb.pixels.push_back(static_cast<u8>(std::clamp(255.0 * std::pow(std::max(ch, 0.0), 1 / 2.2), 0.0, 255.0)));
      }
    // Replaces the whole IFD, so the other tags have to be added after this point.
    ifd0 = RgbIfd(thumb, 0);
  }
  ifd0.ascii(271, "Lumetra Test Optics").ascii(272, "OXR Sample One");
  ifd0.rationals(282, TiffType::Rational, {{300, 1}}).rationals(283, TiffType::Rational, {{300, 1}});
  ifd0.add(296, TiffType::Short, {2});
  if (o.withXmp) {
    const std::string xmp = o.xmpPacket.value_or(SampleXmpPacket());
    ifd0.bytes(700, TiffType::Byte, std::vector<u8>(xmp.begin(), xmp.end()));
  }
  TiffIfd exif("exif");
  // The APEX entries agree with the plain ones: 7.966 is log2(250) for 1/250 s, and 4 stands for
  // f/4.0.
  exif.rationals(33434, TiffType::Rational, {{1, 250}})
      .rationals(33437, TiffType::Rational, {{40, 10}})
      .add(34850, TiffType::Short, {3})
      .add(34855, TiffType::Short, {200})
      .ascii(36867, "2026:12:18 10:22:31")
      .rationals(37377, TiffType::SRational, {{7966, 1000}})
      .rationals(37378, TiffType::Rational, {{4, 1}})
      .rationals(37380, TiffType::SRational, {{0, 1}})
      .add(37384, TiffType::Short, {1})
      .rationals(37386, TiffType::Rational, {{35, 1}})
      .bytes(37500, TiffType::Undefined, capture.Build())
      .add(41987, TiffType::Short, {0})
      .ascii(42016, "0c5f1e2d3b4a59687766554433221100");
  ifd0.exif(exif);
  TiffBuilt built = TiffFile(false).chain({ifd0}).Build();
  if (o.withXmp && o.xmpOutsideFile) {
    const u32 end = static_cast<u32>(built.bytes.size());
    // Done after Build because the file size is known only then. The field holds an offset only
    // for packets longer than 4 bytes; shorter values sit in the field itself.
    std::memcpy(built.bytes.data() + built.ifd("rgb").entry(700).valueFieldAt(), &end, 4);  // little-endian host
  }
  return std::move(built.bytes);
}

std::vector<u8> BuildMosaicRaw(const SampleRawOptions& o, const std::function<MosaicColor(u32, u32)>& picture) {
  const u32 width = o.marginLeft + o.activeWidth + o.marginRight;
  const u32 height = o.marginTop + o.activeHeight + o.marginBottom;
  const f64 white = 65535.0 - o.blackLevel;
  // Filled with the black level up front, as the loop writes only the active area.
  std::vector<u16> samples(u64{width} * height, static_cast<u16>(o.blackLevel));
  for (u32 y = 0; y < o.activeHeight; ++y)
    for (u32 x = 0; x < o.activeWidth; ++x) {
      const MosaicColor c = picture(x, y);
      const u32 site = (y & 1) * 2 + (x & 1);  // 0 R, 1 G, 2 G, 3 B
      const f64 value = site == 0 ? c.r / kWhiteBalance[0] : site == 3 ? c.b / kWhiteBalance[2] : c.g;
      // Clamped before scaling, so a sample cannot wrap past 65535. With black at 1024, a red of
      // 1.0 is halved by the balance and becomes 33280.
      const f64 raw = std::round(o.blackLevel + std::clamp(value, 0.0, 1.0) * white);
      samples[u64{y + o.marginTop} * width + x + o.marginLeft] = static_cast<u16>(raw);
    }
  const u32 bits = ModeDataBits(o.mode);
  if (bits < 16) {
    for (u16& v : samples) v = static_cast<u16>(v >> (16 - bits));
  }
  // A thread count of 0 means a single thread here. The thumbnail, XMP and truncation options have
  // no effect in this builder, while the calibration options still apply through SampleCapture.
  const EncodedFrame frame = EncodeFrame(o.mode, width, height, samples, std::max(1u, o.threads));
  return SampleCapture(o, width, height, frame).Build();
}

}  // namespace lumetra::test
