// The conversion driver: sensor attachment, the processing rectangle, the
// pyramid's proxy run, row decoding with the row cache, the calibration pass,
// the raw processor's run in its direct, resize or focus variant, and the
// turn to the raw file's orientation.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/DecodeRawRows.h"
#include "capture/FastStaticCalibration.h"
#include "capture/POBitmapImageRep.h"
#include "capture/StaticCalibration.h"
#include "engine/ProcessingEngine.h"
#include "engine/RawProcessor.h"
#include "engine/Resampling.h"
#include "engine/ops/CreateBaseProxy.h"
#include "foundation/Resampler.h"
#include "foundation/NumericHelpers.h"
#include "foundation/Platform.h"
#include "foundation/Resize.h"
#include "foundation/ThreadPool.h"
#include "foundation/ViewCarver.h"

namespace Vm::IC {

namespace {

constexpr u64 kPyramidScratchBytes = 134217728;
constexpr u32 kRowAlignment = 32;
constexpr char kDriverOutOfMemory[] = "CProcessingEngine::Process: out of processing memory: %llu  %llu\n";

u64 AlignUp(u64 v, u64 a) { return (v + a - 1) / a * a; }

// A scaled size that no view can take (a large upscale) is refused like a
// view that does not fit.
bool CarveScaled(ViewCarver& carver, CImageBuffer& view, u32 width, u32 height, u32 format, u32 rowAlignment) {
  if (width == kNoScaledSize || height == kNoScaledSize) return false;
  return carver.Carve(view, width, height, 0, format, rowAlignment);
}

// Carves the turned result (in format) and, when both masks are given, its
// mask as the rotation writes them: behind the image it turns and that
// image's mask. False when they do not fit.
bool CarveTurned(ViewCarver& carver, const CImageBuffer& image, const CImageBuffer* imageMask, u32 format,
                 const ImageRect& dest, CImageBuffer& out, CImageBuffer* mask) {
  carver.After(image);
  if (imageMask) carver.After(*imageMask);
  return CarveScaled(carver, out, dest.width, dest.height, format, 0) &&
         (!mask || !imageMask || CarveScaled(carver, *mask, dest.width, dest.height, imageMask->GetFormat(), 0));
}

// The resize variant's step: nearest neighbour from the run at scale 1.
void ResizeNearestByPixel(const CImageBuffer& src, CImageBuffer& dst, f64 step, f64 offsetX, f64 offsetY) {
  switch (src.GetBytesPerPixel()) {
    case 3: ResizeNearest_U8x3(src, dst, step, step, offsetX, offsetY); break;
    case 6: ResizeNearest_U16x3(src, dst, step, step, offsetX, offsetY); break;
    default: ResizeNearest_U8x4(src, dst, step, step, offsetX, offsetY); break;
  }
}

// Offset of a reduction by nearest neighbour that takes the samples of the
// whole frame's reduction: result pixel k gets the sensor pixel that output
// pixel floor(start x s) + k gets when the whole frame is reduced from 0.
// The run at scale 1 starts at `start` rounded down to even (its chain's
// even alignment). The offset is exact in the resizer's 16.16 fixed point.
f64 GridOffset(u32 start, f32 s, f64 step) {
  const i64 first = FloorScaled(start, s);
  const i64 step16 = static_cast<i64>(step * 65536.0);
  const i64 origin = static_cast<i64>(start & ~1u);
  return static_cast<f64>(first * step16 - origin * 65536) / 65536.0;
}

// With an odd active height the last active row belongs to no decoded pair.
// It repeats the row two above it (the same colour phase) when that row was
// decoded, and is black otherwise, so that it never shows stale memory.
void FillUnpairedLastRow(POBitmapImageRep& frame, const DecodeRowList& list) {
  const u32 height = frame.GetActiveHeight();
  if (height % 2 == 0 || !frame.GetData()) return;
  const u64 stride = frame.GetStride();
  u8* last = frame.GetData() + (u64{frame.GetTop()} + height - 1) * stride;
  const bool decoded = height >= 3 && std::binary_search(list.rows.begin(), list.rows.end(), height - 3);
  if (decoded) {
    std::memcpy(last, last - 2 * stride, stride);
  } else {
    std::memset(last, 0, stride);
  }
}

// An active area reaching past the sensor's width has columns that no row
// of the file fills: they read as 0, never as memory of an earlier run.
void ClearColumnsPastTheSensor(POBitmapImageRep& frame) {
  const u64 end = u64{frame.GetLeft()} + frame.GetActiveWidth();
  if (end <= frame.GetFullWidth() || !frame.GetData()) return;
  const u64 stride = frame.GetStride();
  const u64 from = u64{frame.GetFullWidth()} * 2, bytes = (end - frame.GetFullWidth()) * 2;
  for (u64 y = frame.GetTop(); y < u64{frame.GetTop()} + frame.GetActiveHeight(); ++y)
    std::memset(frame.GetData() + y * stride + from, 0, bytes);
}

// The full-resolution chain renders the even-aligned cover of the processing
// rectangle, which starts a row and a column early when the rectangle starts
// on an odd one. The result is handed on from the processing rectangle's own
// first pixel, where the rotation and the copy into the caller's buffer take
// it to start.
void StartAtProcessingRect(CImageBuffer& view, const ImageRect& processing) {
  const u32 dx = processing.left & 1u, dy = processing.top & 1u;
  const ImageRect r = view.GetRoi();
  if (!view.GetData() || r.width <= dx || r.height <= dy) return;
  view.SetRoi(ImageRect{r.top + dy, r.left + dx, r.width - dx, r.height - dy});
}

}  // namespace

void ComputeProcessingRect(CProcessingSettings& settings) {
  if (settings.proxyOnly) return;
  CResampler transform;
  const float params[3] = {settings.activeWidth, settings.activeHeight, settings.rotation};
  transform.Init(params);
  transform.SetRectScale(1.0);
  transform.SetMapScale(1.0);
  CImgOpResampling resampling(transform, &settings);
  resampling.GetSourceRect(settings.processingRect, settings.outputRect);
}

void PrepareRotation(const CProcessingSettings& settings, const ImageRect& processing, f32 s, CResampler& transform,
                     ResampleRects& rects) {
  const float params[3] = {settings.activeWidth, settings.activeHeight, settings.rotation};
  transform.Init(params);
  transform.SetRectScale(s);
  transform.SetMapScale(s);
  const ImageRect& pr = processing;
  rects.sourceRect = ImageRect{static_cast<u32>(FloorScaled(pr.top, s)), static_cast<u32>(FloorScaled(pr.left, s)),
                               CeilScaled(pr.width, s), CeilScaled(pr.height, s)};
  const ImageRect& o = settings.outputRect;
  rects.destRect = ImageRect{static_cast<u32>(FloorScaled(o.top, s)), static_cast<u32>(FloorScaled(o.left, s)),
                             CeilScaled(o.width, s), CeilScaled(o.height, s)};
}

bool CProcessingEngine::AttachSensor(u32 imageId, TagMap& tags) {
  std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(tags);
  if (!rep) {
    std::printf("%s", kNoRawRepText);
    return false;
  }
  rep_ = rep;
  if (!FindSensorProfile(rep->GetSensorProfileKey())) {
    std::printf("%s", kValidationFailedText);
    return false;
  }
  fastCalibration_ = std::make_shared<CFastStaticCalibration>(*rep);
  imageId_ = imageId;
  return true;
}

DecodeRowList CProcessingEngine::GetDecodeRows(const CProcessingSettings& settings, u32 activeHeight) const {
  DecodeRowList list;
  const f32 s = settings.scale;
  i64 first, last;
  i64 d = 1;
  if (s < 1.0f) {
    first = 0;
    last = static_cast<i64>(activeHeight) - 1;
    d = CImgOpCreateBaseProxy::GetDecimationFactor(s);
  } else {
    const i64 top = static_cast<i32>(settings.processingRect.top);
    const i64 height = static_cast<i32>(settings.processingRect.height);
    first = std::max<i64>(top - 40, 0);
    last = std::min<i64>(top + height + 40, static_cast<i64>(activeHeight) - 2);
  }
  // A pair's second row must lie in the active area: with an odd active
  // height the last row has no partner.
  last = std::min<i64>(last, static_cast<i64>(activeHeight) - 2);
  for (i64 row = first & ~i64{1}; row <= last; row += 2 * d) list.rows.push_back(static_cast<u32>(row));
  list.decimated = d > 1;
  return list;
}

bool CProcessingEngine::Process(const RawFrameDescriptor& frame, CImageBuffer& out, CImageBuffer* mask,
                                RgbHistogram* histogram, CProcessingSettings& settings, ThreadPool& pool,
                                AbortFlag* abort) {
  ComputeProcessingRect(settings);
  const bool rotate = std::fabs(settings.rotation) > 0.01f;
  const f32 s = settings.scale;
  const ImageRect pr = settings.processingRect;
  if (!(s > 0.0f) || !std::isfinite(s) || static_cast<i32>(pr.width) <= 0 || static_cast<i32>(pr.height) <= 0) return false;
  if (!rep_ || !memory_) return false;

  const u32 fullWidth = rep_->GetWidth(), fullHeight = rep_->GetHeight();
  const u32 activeWidth = rep_->GetActiveWidth(), activeHeight = rep_->GetActiveHeight();
  const u32 activeLeft = rep_->GetActiveLeft(), activeTop = rep_->GetActiveTop();

  // Pyramid for clarity and local tone mapping, rendered from a reduced proxy
  // run when the cached one does not have the wanted size.
  PyramidItem* pyramid = nullptr;
  if (std::fabs(settings.clarity) > 0.001f || settings.shadowRecovery > 0.001f ||
      settings.highlightRecovery > 0.001f) {
    pyramidCache_.Add(imageId_);
    pyramid = pyramidCache_.Lookup(imageId_);
    const f32 sp = std::min(s, 0.5f);
    const u32 need = static_cast<u32>(std::ceil(static_cast<f32>(activeWidth) * sp));
    const u32 wanted = s > 0.5f ? need : (need + 1) / 2;
    const CImageBuffer* level0 = pyramid ? pyramid->GetLevel(0) : nullptr;
    const u32 current = level0 ? level0->GetRoiWidth() : 0;
    if (pyramid && current != wanted) {
      CProcessingSettings proxy;
      ApplySensorDefaults(proxy);
      proxy.scale = sp;
      proxy.rotation = 0;
      proxy.activeWidth = static_cast<f32>(activeWidth);
      proxy.activeHeight = static_cast<f32>(activeHeight);
      proxy.processingRect = ImageRect{0, 0, activeWidth, activeHeight};
      proxy.proxyOnly = 1;
      std::copy(std::begin(settings.whiteBalance), std::end(settings.whiteBalance), proxy.whiteBalance);
      CImageBuffer proxyResult;
      if (Process(frame, proxyResult, nullptr, histogram, proxy, pool, abort) && proxyResult.GetData()) {
        // The scratch follows the proxy's result: at the start of the
        // processing memory it could overlap a result that lies there.
        ViewCarver scratch(memory_, memorySize_);
        scratch.After(proxyResult);
        PyramidItem::Build(*pyramid, proxyResult, s > 0.5f, scratch.Next(),
                           std::min(kPyramidScratchBytes, scratch.Left()));
      }
    }
  }
  settings.buildPyramidAfterProxy = 0;

  // Rows: cached pairs are taken from the row cache, the others decoded. An
  // item holds two rows of the frame as decoding lays it out.
  const DecodeRowList list = GetDecodeRows(settings, activeHeight);
  const POBitmapImageRep layout(nullptr, fullWidth, fullHeight, activeTop, activeLeft, activeWidth, activeHeight, 16,
                                1, false, 0, 0);
  const u64 itemSize = u64{layout.GetStride()} * 2;
  std::vector<u32> cached, missing;
  // A program that converts once has no use for cached rows: keeping them
  // would only fault in the pages of the cache.
  RawRowCache* const rowCache = memoryReleasedEarly_ ? nullptr : rowCache_;
  if (rowCache) {
    rowCache->SplitRows(imageId_, itemSize, list.rows, cached, missing);
  } else {
    missing = list.rows;
  }
  POBitmapImageRep decoded;
  CFastStaticCalibration* fast = fastCalibration_.get();
  RowCalibration calibration = fast ? RowCalibration(*fast) : RowCalibration();
  const RawRowsStatus status =
      DecodeRawRows(decoded, pool, calibration, memory_, memorySize_, frame.rowOffsets, frame.data, frame.byteSize,
                    fullWidth, fullHeight, activeWidth, activeHeight, activeTop, activeLeft, frame.encodingMode, missing);
  if (!status.Ok()) return false;
  if (frameDecoded_ && !settings.proxyOnly) frameDecoded_();
  if (rowCache) rowCache->TransferRows(imageId_, decoded, cached, missing, &pool);
  const u64 frameBytes = AlignUp(decoded.GetByteSize(), kRowAlignment);
  if (frameBytes >= memorySize_) return false;
  FillUnpairedLastRow(decoded, list);
  ClearColumnsPastTheSensor(decoded);

  const bool fastEnabled = fast && fast->IsEnabled();
  if (!(list.decimated && fastEnabled)) {
    CStaticCalibration calib(&pool, rep_.get());
    calib.RunCalibrationSteps(&decoded, fastEnabled, fastEnabled);
  }

  // The input view: the active area, at scales of 0.5 and below moved to an
  // even column and a row on the decimation step.
  i32 x0 = 0, y0 = 0;
  if (!(s > 0.5f)) {
    const i32 d = CImgOpCreateBaseProxy::GetDecimationFactor(s);
    x0 = static_cast<i32>(pr.left) & ~1;
    y0 = static_cast<i32>(pr.top) / (2 * d) * (2 * d);
  }
  x0 = std::clamp<i32>(x0, 0, static_cast<i32>(activeWidth));
  y0 = std::clamp<i32>(y0, 0, static_cast<i32>(activeHeight));
  CImageBuffer view;
  view.SetReference(activeWidth - x0, activeHeight - y0, Bayer16, decoded.GetStride(),
                    decoded.GetData() + (u64{activeTop} + y0) * decoded.GetStride() + (u64{activeLeft} + x0) * 2,
                    false);
  // The reduced-scale chain renders from the view's first pixel: the
  // rectangle it covers starts there, so that it still reaches the far edges
  // of the processing rectangle and the result starts where the rotation
  // takes it to start.
  ImageRect rendered = pr;
  if (!(s > 0.5f)) {
    rendered = ImageRect{static_cast<u32>(y0), static_cast<u32>(x0), pr.width + (pr.left - static_cast<u32>(x0)),
                         pr.height + (pr.top - static_cast<u32>(y0))};
  }

  u8* rawMemory = memory_ + frameBytes;
  const u64 rawSize = memorySize_ - frameBytes;
  CImageBuffer rotResult, rotMask;
  CImageBuffer& result = rotate ? rotResult : out;
  CImageBuffer* resultMask = mask ? (rotate ? &rotMask : mask) : nullptr;
  CRawProcessor processor(rawMemory, rawSize, debugHook_);
  if (memoryReleasedEarly_)
    processor.SetAfterInputRead([&decoded] { DiscardPages(decoded.GetData(), decoded.GetByteSize()); });
  // Scales just below 1 render at 1 and keep the wished part. Every scale
  // above 1 is enlarged: a run at 1 has no pixels beyond the sensor's edge
  // for a result wider than the crop.
  const bool direct = !(s > 0.5f) || (s >= 0.999f && s <= 1.0f);
  CImageBuffer focusAux;
  CImageBuffer* aux = settings.focusMaskThreshold > 0 ? &focusAux : nullptr;
  ViewCarver carver(rawMemory, rawSize);

  CResampler transform;
  ResampleRects rects;
  if (rotate) PrepareRotation(settings, rendered, s, transform, rects);

  if (direct) {
    // The result may stay where the chain wrote it. Nothing is carved behind
    // an unturned one; a turned one stays only when the rotation's output
    // and mask fit behind it, as they are carved below.
    CRawProcessor::RoomBehind roomBehind;
    if (rotate) {
      roomBehind = [&](const CImageBuffer& image, u32 format) {
        ViewCarver behind(rawMemory, rawSize);
        CImageBuffer turned, turnedMask;
        return CarveTurned(behind, image, resultMask, format, rects.destRect, turned, resultMask ? &turnedMask : nullptr);
      };
    }
    processor.SetResultMayStayInPlace(!aux, std::move(roomBehind));
    settings.processingRect = rendered;
    const bool ran = processor.Run(view, result, resultMask, aux, histogram, settings, pool, abort, pyramid);
    settings.processingRect = pr;
    if (!ran) return false;
    if (s > 0.5f) {
      StartAtProcessingRect(result, pr);
      if (resultMask) StartAtProcessingRect(*resultMask, pr);
    }
    carver.After(result);
    if (resultMask) carver.After(*resultMask);
    if (aux) carver.After(*aux);
  } else {
    CImageBuffer tempResult, tempMask;
    settings.scale = 1.0f;
    const bool ran =
        processor.Run(view, tempResult, resultMask ? &tempMask : nullptr, aux, histogram, settings, pool, abort, pyramid);
    settings.scale = s;
    if (!ran) return false;
    carver.After(tempResult);
    if (resultMask) carver.After(tempMask);
    if (aux) carver.After(*aux);
    const u32 w = CeilScaled(pr.width, s), h = CeilScaled(pr.height, s);
    if (!CarveScaled(carver, result, w, h, tempResult.GetFormat(), kRowAlignment) ||
        (resultMask && !CarveScaled(carver, *resultMask, w, h, tempMask.GetFormat(), kRowAlignment))) {
      std::printf(kDriverOutOfMemory, static_cast<unsigned long long>(carver.Wanted()),
                  static_cast<unsigned long long>(rawSize));
      return false;
    }
    if (s > 1.0f) {
      StartAtProcessingRect(tempResult, pr);
      if (resultMask) StartAtProcessingRect(tempMask, pr);
      result.CopyFrom(tempResult);
      EnlargeNearestInPlace(result, s);
      if (resultMask) {
        resultMask->CopyFrom(tempMask);
        EnlargeNearestInPlace(*resultMask, s);
      }
    } else {
      // On the whole frame's grid: a crop holds the samples the whole image
      // has at this scale, from the scaled position the rotation takes its
      // first pixel to be at.
      const f64 step = 1.0 / s;
      const f64 offsetX = GridOffset(pr.left, s, step), offsetY = GridOffset(pr.top, s, step);
      ResizeNearestByPixel(tempResult, result, step, offsetX, offsetY);
      if (resultMask) ResizeNearest_U8(tempMask, *resultMask, step, step, offsetX, offsetY);
    }
  }

  if (aux) {
    // Focus variant: the high-frequency finder over the aux image at scale 1,
    // then the focus mask at the output scale into the mask.
    const ImageRect savedRect = settings.processingRect;
    settings.scale = 1.0f;
    settings.processingRect = focusAux.GetRoi();
    CImageBuffer highFrequency;
    CRawProcessor finder(carver.Next(), carver.Left(), debugHook_);
    const bool found = finder.Run(focusAux, highFrequency, nullptr, nullptr, nullptr, settings, pool, abort, nullptr);
    settings.scale = s;
    settings.processingRect = savedRect;
    if (!found) return false;
    {
      carver.After(highFrequency);
      CImageBuffer focusInput;
      focusInput.SetReference2(highFrequency, true);
      focusInput.ChangeFormat(Grey16, -1, -1, -1);
      CImageBuffer focusResult;
      CRawProcessor focus(carver.Next(), carver.Left(), debugHook_);
      if (!focus.Run(focusInput, focusResult, resultMask, nullptr, nullptr, settings, pool, abort, nullptr)) return false;
    }
  }

  if (rotate) {
    CImgOpResampling resampling(transform, &settings);
    if (!CarveTurned(carver, result, resultMask, result.GetFormat(), rects.destRect, out, mask)) {
      std::printf(kDriverOutOfMemory, static_cast<unsigned long long>(carver.Wanted()),
                  static_cast<unsigned long long>(rawSize));
      return false;
    }
    rects.sourceMask = mask ? &rotMask : nullptr;
    rects.destMask = mask;
    if (!resampling.Process(result, out, rects, &pool)) return false;
  }
  return true;
}

}  // namespace Vm::IC
