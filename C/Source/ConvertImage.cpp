// The conversion entry: a flat conversion request meets the engine. Checks
// the request, loads the frame, attaches the sensor, has the engine take the
// request's adjustments into settings that hold the sensor defaults and the
// raw file's balance, adds the orientation and the geometry of the crop,
// runs the engine and copies the requested area of its result into a buffer
// from the caller's allocation callback.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "C/Source/CaptureImage.h"
#include "C/Source/ConvertGeometry.h"
#include "C/Source/ErrorTexts.h"
#include "C/Source/LastError.h"
#include "capture/CaptureTags.h"
#include "engine/EngineContext.h"
#include "foundation/ThreadPool.h"
#include "engine/ProcessingEngine.h"
#include "engine/ProcessingSettings.h"
#include "engine/RequestAdjustments.h"
#include "engine/SdkInstance.h"
#include "foundation/Platform.h"

namespace Vm::LumetraC {

using namespace Vm::IC;

namespace {

// One pixel takes bitsPerSample / 8 x samplesPerPixel bytes: 16-bit RGB gives 2 x 3 = 6. Convert
// also uses this figure to check the layout of the engine's result.
struct OutputFormatInfo {
  i32 outputOperation;
  u32 bytesPerPixel;
  u16 bitsPerSample;
  u16 samplesPerPixel;
};

bool LookupOutputFormat(u32 format, OutputFormatInfo& info) {
  switch (format) {
    case LumetraC_Rgb24: info = {kOutputRgb8, 3, 8, 3}; return true;
    case LumetraC_Rgb48: info = {kOutputRgb16, 6, 16, 3}; return true;
    case LumetraC_Argb32: info = {kOutputArgb8, 4, 8, 4}; return true;
    case LumetraC_Bgr24: info = {kOutputBgr8, 3, 8, 3}; return true;
    default: return false;
  }
}

// The name of the first request value in use (its flag set) that is not a
// finite number, or null when every one is.
const char* NonFiniteRequestValue(const LumetraC_ConvertRequest& r) {
  struct Field {
    u8 used;
    const char* name;
    const f32* values;
    u32 count;
  };
  const Field fields[] = {
      {r.noiseModelFlag, "noiseModelA", &r.noiseModelA, 1},
      {r.noiseModelFlag, "noiseModelB", &r.noiseModelB, 1},
      {r.contrastFlag, "contrast", &r.contrast, 1},
      {r.brightnessFlag, "brightness", &r.brightness, 1},
      {r.saturationFlag, "saturation", &r.saturation, 1},
      {r.exposureFlag, "exposure", &r.exposure, 1},
      {r.gainFlag, "gain", &r.gain, 1},
      {r.shadowColorFlag, "shadowColor", r.shadowColor, 3},
      {r.midtoneColorFlag, "midtoneColor", r.midtoneColor, 3},
      {r.highlightColorFlag, "highlightColor", r.highlightColor, 3},
      {r.targetShadowColorFlag, "targetShadowColor", r.targetShadowColor, 3},
      {r.targetHighlightColorFlag, "targetHighlightColor", r.targetHighlightColor, 3},
      {r.cbShadowFlag, "cbShadow", r.cbShadow, 3},
      {r.cbMidtoneFlag, "cbMidtone", r.cbMidtone, 3},
      {r.cbHighlightFlag, "cbHighlight", r.cbHighlight, 3},
      {r.sharpeningEnabled, "sharpening", &r.sharpening, 1},
      {r.clarityFlag, "clarity", &r.clarity, 1},
      {r.shadowRecoveryFlag, "shadowRecovery", &r.shadowRecovery, 1},
      {r.highlightRecoveryFlag, "highlightRecovery", &r.highlightRecovery, 1},
  };
  for (const Field& f : fields) {
    if (f.used && !std::all_of(f.values, f.values + f.count, [](f32 v) { return std::isfinite(v); })) return f.name;
  }
  return nullptr;
}

// The request's adjustments as the engine takes them.
RequestAdjustments AdjustmentsOf(const LumetraC_ConvertRequest& r) {
  using Color = RequestAdjustments::Color;
  auto color = [](u8 given, const f32 v[3]) { return Color{given, {v[0], v[1], v[2]}}; };
  auto curve = [](const LumetraC_Curve& c) { return RequestAdjustments::Curve{c.count, c.values}; };
  RequestAdjustments a;
  a.noiseModelGiven = r.noiseModelFlag;
  a.noiseModelA = r.noiseModelA;
  a.noiseModelB = r.noiseModelB;
  a.contrast = {r.contrastFlag, r.contrast};
  a.brightness = {r.brightnessFlag, r.brightness};
  a.saturation = {r.saturationFlag, r.saturation};
  a.exposure = {r.exposureFlag, r.exposure};
  a.gain = {r.gainFlag, r.gain};
  a.shadowColor = color(r.shadowColorFlag, r.shadowColor);
  a.midtoneColor = color(r.midtoneColorFlag, r.midtoneColor);
  a.highlightColor = color(r.highlightColorFlag, r.highlightColor);
  a.targetShadowColor = color(r.targetShadowColorFlag, r.targetShadowColor);
  a.targetHighlightColor = color(r.targetHighlightColorFlag, r.targetHighlightColor);
  a.cbShadow = color(r.cbShadowFlag, r.cbShadow);
  a.cbMidtone = color(r.cbMidtoneFlag, r.cbMidtone);
  a.cbHighlight = color(r.cbHighlightFlag, r.cbHighlight);
  a.sharpening = {r.sharpeningEnabled, r.sharpening};
  a.noiseReductionGiven = r.noiseReductionFlag;
  a.noiseReductionRadius = r.noiseReductionRadius;
  a.clarityGiven = r.clarityFlag;
  a.clarityMethod = r.clarityMethod;
  a.clarity = r.clarity;
  a.shadowRecovery = {r.shadowRecoveryFlag, r.shadowRecovery};
  a.highlightRecovery = {r.highlightRecoveryFlag, r.highlightRecovery};
  a.histogramTap = r.histogramTap;
  a.redCurve = curve(r.redCurve);
  a.greenCurve = curve(r.greenCurve);
  a.blueCurve = curve(r.blueCurve);
  a.lumaCurve = curve(r.lumaCurve);
  a.rgbCurve = curve(r.rgbCurve);
  return a;
}

// Gives the pages of the engine's processing memory around the result's
// memory back to the system: the mask, the other intermediate image, the
// decoded frame and the scratch hold nothing once the engine has returned.
void DiscardScratchAround(const CProcessingEngine& engine, const CImageBuffer& result) {
  u8* const begin = engine.GetProcessingMemory();
  if (!begin) return;
  const u64 size = engine.GetProcessingMemorySize();
  const u8* data = result.GetData();
  const uintptr_t b = reinterpret_cast<uintptr_t>(begin), d = reinterpret_cast<uintptr_t>(data);
  if (!data || d < b || d - b > size) {
    DiscardPages(begin, size);
    return;
  }
  const u64 before = d - b;
  const u64 after = std::min<u64>(before + result.GetMemorySize(), size);
  DiscardPages(begin, before);
  DiscardPages(begin + after, size - after);
}

}  // namespace

bool ComputeConvertGeometry(const LumetraC_ConvertRequest& r, i32 rotation, ConvertGeometry& g) {
  g = ConvertGeometry{};
  if (r.cropWidth == 0 || r.cropHeight == 0 || r.wishWidth == 0 || r.wishHeight == 0) return false;
  const f32 qx = static_cast<f32>(r.wishWidth) / static_cast<f32>(r.cropWidth);
  const f32 qy = static_cast<f32>(r.wishHeight) / static_cast<f32>(r.cropHeight);
  g.scale = qx <= qy ? qx : qy;

  // The margin and the widened rectangle must be 32-bit values.
  const f32 inverse = 1.0f / g.scale;
  if (!(inverse < 357913941.0f)) return false;
  // Above scale 1, trunc(1 / s) is 0 and the margin would be -1, a pixel
  // taken off the rectangle: upscales keep the margin of scale 1.
  g.margin = 6 * std::max(static_cast<i32>(inverse), 1) - 1;
  const u32 m = static_cast<u32>(g.margin);
  if (i64{r.cropWidth} + g.margin > 0xFFFFFFFF || i64{r.cropHeight} + g.margin > 0xFFFFFFFF) return false;
  u32 top = r.cropY, left = r.cropX;
  switch (rotation) {
    case 90: left -= m; break;
    case 180:
      left -= m;
      top -= m;
      break;
    case 270:
    case -90: top -= m; break;
    default: break;
  }
  g.requested = IC::ImageRect{top, left, r.cropWidth + m, r.cropHeight + m};
  g.width = static_cast<u64>(static_cast<f64>(static_cast<f32>(r.cropWidth) * g.scale) + 0.5);
  g.height = static_cast<u64>(static_cast<f64>(static_cast<f32>(r.cropHeight) * g.scale) + 0.5);
  return true;
}

// The cases must match the rotation switch in ComputeConvertGeometry: x is skipped where left was
// moved back, y where top was.
void CopyOrigin(i32 rotation, u32 marginX, u32 marginY, u32& x, u32& y) {
  x = (rotation == 90 || rotation == 180) ? marginX : 0;
  y = (rotation == 180 || rotation == 270 || rotation == -90) ? marginY : 0;
}

int CaptureImage::Convert(SdkInstance* sdk, LumetraC_AllocateFunc alloc, const LumetraC_ConvertRequest* request,
                          LumetraC_Bitmap* out) {
  if (!sdk) return LUMETRA_FAIL(LumetraC_NoSdkInstance, "%s", kNoSdkInstance);
  if (!out) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", kNullBitmap);
  out->width = 0;
  out->height = 0;
  out->bitsPerSample = 8;
  out->samplesPerPixel = 3;
  if (!request) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", kNullRequest);
  if (!alloc) return LUMETRA_FAIL(LumetraC_NullArgument, "%s", kNullAllocator);
  if (const char* field = NonFiniteRequestValue(*request))
    return LUMETRA_FAIL(LumetraC_NotSupported, kRequestValueNotFinite, field);
  ConvertGeometry geometry;
  if (!ComputeConvertGeometry(*request, 0, geometry))
    return LUMETRA_FAIL(LumetraC_NotSupported, "%s", kScalingOutOfBounds);
  std::lock_guard<std::mutex> oneAtATime(sdk->ConversionMutex());

  if (const int status = LoadRawData(&sdk->GetPool()); status != 0) return status;
  EngineContext* context = GetEngineContext(*sdk);
  if (!context) return LUMETRA_FAIL(LumetraC_ProcessingFailed, "%s", kConversionFailed);
  CProcessingEngine& engine = context->GetEngine();

  auto settings = std::make_unique<CProcessingSettings>();
  TagMap tags;
  CollectCaptureTags(tags);
  if (!engine.AttachSensor(imageId_, tags)) return LUMETRA_FAIL(LumetraC_ProcessingFailed, "%s", kUnsupportedSensor);
  engine.PrepareSettings(*settings, 0);
  const CaptureInfo& info = captureFile_->Info();
  std::copy(std::begin(info.colorBalance), std::end(info.colorBalance), settings->whiteBalance);

  const LumetraC_ConvertRequest& r = *request;
  CProcessingSettings& s = *settings;
  ApplyRequestAdjustments(AdjustmentsOf(r), s);

  const u32* activeWidth = FindValue(tags, CaptureTag::ActiveWidth);
  const u32* activeHeight = FindValue(tags, CaptureTag::ActiveHeight);
  const u32* orientation = FindValue(tags, CaptureTag::Orientation);  // degrees
  s.activeWidth = activeWidth ? static_cast<f32>(*activeWidth) : 0.0f;
  s.activeHeight = activeHeight ? static_cast<f32>(*activeHeight) : 0.0f;
  const i32 degrees = orientation ? static_cast<i32>(*orientation) : 0;
  s.rotation = static_cast<f32>(degrees);
  std::printf(kOrientationLine, degrees, static_cast<double>(s.rotation));
  // The crop is an area of the turned image; the engine has no pixels past
  // its edges, so a crop reaching beyond them is refused before any work.
  const bool quarterTurn = degrees == 90 || degrees == 270 || degrees == -90;
  const u32 sensorWidth = activeWidth ? *activeWidth : 0, sensorHeight = activeHeight ? *activeHeight : 0;
  const u32 imageWidth = quarterTurn ? sensorHeight : sensorWidth;
  const u32 imageHeight = quarterTurn ? sensorWidth : sensorHeight;
  if (u64{r.cropX} + r.cropWidth > imageWidth || u64{r.cropY} + r.cropHeight > imageHeight)
    return LUMETRA_FAIL(LumetraC_NotSupported, kCropOutsideImage, r.cropX, r.cropY, r.cropWidth, r.cropHeight,
                        imageWidth, imageHeight);

  std::printf(kWishForOutputLine, static_cast<int>(r.wishWidth), static_cast<int>(r.wishHeight));
  ComputeConvertGeometry(r, degrees, geometry);  // passed its checks above, at rotation 0
  const f32 scale = geometry.scale;
  s.scale = scale;
  std::printf(kWishForScaleLine, static_cast<double>(scale));
  s.outputRect = geometry.requested;
  std::printf(kRequestLine, static_cast<i32>(geometry.requested.left), static_cast<i32>(geometry.requested.top),
              static_cast<int>(r.cropWidth), static_cast<int>(r.cropHeight), static_cast<int>(r.wishWidth),
              static_cast<int>(r.wishHeight));

  s.outputColorSpace = 0;
  OutputFormatInfo format{};
  if (!LookupOutputFormat(r.outputFormat, format))
    return LUMETRA_FAIL(LumetraC_NotSupported, kUnsupportedOutputFormat, r.outputFormat);
  s.outputOperation = format.outputOperation;
  s.focusMaskThreshold = 0;

  // The result must be one the bitmap record can describe, before any work.
  if (geometry.width == 0 || geometry.height == 0)
    return LUMETRA_FAIL(LumetraC_NotSupported, "%s", kScalingOutOfBounds);
  const u64 rowBytes = geometry.width * format.bytesPerPixel;
  const u64 bytes = rowBytes * geometry.height;
  if (geometry.width > 0xFFFFFFFFu || geometry.height > 0xFFFFFFFFu || bytes > 0xFFFFFFFFu)
    return LUMETRA_FAIL(LumetraC_NotSupported, "%s", kOutputTooLarge);
  const u32 w = static_cast<u32>(geometry.width), h = static_cast<u32>(geometry.height);

  abort_.store(0);
  histogram_.Clear();
  CImageBuffer result, mask;
  // A program that converts once gives back each block of memory as soon as
  // the conversion is done with it, the compressed frame included: a later
  // conversion reads it again.
  const bool releaseEarly = MemoryReleasedEarly(*sdk);
  std::function<void()> giveBackFrame;
  if (releaseEarly) giveBackFrame = [this] { DiscardPages(frameBuffer_.data(), frameBuffer_.size()); };
  // Set for every conversion and cleared after it, so that none runs with a
  // hook left by another image's.
  engine.SetMemoryReleasedEarly(releaseEarly, std::move(giveBackFrame));
  const bool ok = engine.Process(frame_, result, &mask, &histogram_, s, sdk->GetPool(), &abort_);
  engine.SetMemoryReleasedEarly(false);
  if (releaseEarly) {
    frameBuffer_ = ReservedMemory();
    frame_.data = nullptr;
    frame_.byteSize = 0;
  }
  if (abort_ == 1) return LUMETRA_FAIL(LumetraC_ProcessingFailed, "%s", kAborted);
  if (!ok) return LUMETRA_FAIL(LumetraC_ProcessingFailed, "%s", kConversionFailed);

  // The engine's result carries the margin; it must hold at least w x h
  // pixels of the output's layout.
  const ImageRect roi = result.GetRoi();
  if (w > roi.width || h > roi.height || !result.GetData() || result.GetBytesPerPixel() != format.bytesPerPixel)
    return LUMETRA_FAIL(LumetraC_ProcessingFailed, "%s", kConversionFailed);
  u32 x = 0, y = 0;
  CopyOrigin(degrees, roi.width - w, roi.height - h, x, y);

  if (releaseEarly) DiscardScratchAround(engine, result);
  u8* buffer = alloc(static_cast<u32>(bytes));
  if (!buffer) return LUMETRA_FAIL(LumetraC_ProcessingFailed, "%s", kOutputAllocFailed);
  const u8* src = result.GetRoiData() + u64{y} * result.GetStride() + u64{x} * format.bytesPerPixel;
  // The copy moves the whole result: its rows are shared out over the pool.
  const u64 stride = result.GetStride();
  RunRowStrips(&sdk->GetPool(), h, 1, [&](u32 begin, u32 end) {
    for (u64 row = begin; row < end; ++row) std::memcpy(buffer + row * rowBytes, src + row * stride, rowBytes);
  });

  out->width = w;
  out->height = h;
  out->bitsPerSample = format.bitsPerSample;
  out->samplesPerPixel = format.samplesPerPixel;
  out->dataSize = static_cast<u32>(bytes);
  out->format = r.outputFormat;
  out->converted = 1;
  out->cropX = r.cropX;
  out->cropY = r.cropY;
  out->cropWidth = r.cropWidth;
  out->cropHeight = r.cropHeight;
  out->data = buffer;
  return 0;
}

}  // namespace Vm::LumetraC
