#include "engine/ProcessingEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "engine/Lut3D.h"
#include "engine/Styles.h"
#include "foundation/ByteReader.h"
#include "foundation/ColorSpace.h"

namespace Vm::IC {
namespace {

constexpr u64 kMinProfileBuffer = 28;
constexpr u64 kBytesPerNode = 6;  // u16 R, G, B

// Every axis needs two nodes at least, and the table must hold all
// (maxR + 1)(maxG + 1)(maxB + 1) nodes in whole triplets (the cache lays its
// copies out at multiples of the byte size, which keeps them u16-aligned);
// the product is taken in 64 bits (three u32 factors can pass even that, so
// it stops at the first step above the byte size).
bool TableFitsGrid(u32 byteSize, u32 maxR, u32 maxG, u32 maxB) {
  if (maxR < 1 || maxG < 1 || maxB < 1 || byteSize % kBytesPerNode != 0) return false;
  u64 bytes = kBytesPerNode;
  for (const u32 max : {maxR, maxG, maxB}) {
    bytes *= u64{max} + 1;
    if (bytes > byteSize) return false;
  }
  return true;
}

std::pair<u8*, u64> SubRange(u8* memory, u64 size, u64 begin, u64 end) {
  if (!memory) return {nullptr, 0};
  begin = std::min(begin, size);
  end = std::min(end, size);
  return {memory + begin, end - begin};
}

}  // namespace

CProcessingEngine::CProcessingEngine(u8* memory, u64 size, ThreadPool* pool) : debugHook_(DefaultDebugImageHook()) {
  const auto colorTransforms = SubRange(memory, size, kColorTransformOffset, kStyleOffset);
  colorTransformCache_.SetMemory(colorTransforms.first, colorTransforms.second);
  std::tie(styleMemory_, styleMemorySize_) = SubRange(memory, size, kStyleOffset, kPyramidOffset);
  styleLibrary_ = std::make_shared<KTStyleLibrary>(styleMemory_, styleMemorySize_, pool);
  const auto pyramids = SubRange(memory, size, kPyramidOffset, kProcessingOffset);
  pyramidCache_.SetMemory(pyramids.first, pyramids.second);
  std::tie(memory_, memorySize_) = SubRange(memory, size, kProcessingOffset, size);
}

CProcessingEngine::~CProcessingEngine() = default;

void CProcessingEngine::RegisterColorProfiles(const u8* buffer, u64 size) {
  if (!buffer || size < kMinProfileBuffer) {
    std::printf("%s", kIllegalProfileBufferText);
    return;
  }
  ByteReader in(buffer, size);
  const u32 kind = in.u32v();
  const u32 count = kind == 1 ? 1 : in.u32v();
  for (u32 i = 0; i < count; ++i) {
    const u32 key = kind >= 2 ? in.u32v() : 0;
    const u32 maxR = in.u32v();
    const u32 maxG = in.u32v();
    const u32 maxB = in.u32v();
    const u32 byteSize = in.u32v();
    // The table follows its header; the next header follows the table.
    const u8* table = in.span(byteSize);
    if (!in.ok() || !table) {
      std::printf(kProfileEntryTruncatedText, i);
      return;
    }
    if (!TableFitsGrid(byteSize, maxR, maxG, maxB)) {
      std::printf(kProfileGridMismatchText, i, key, byteSize, maxR, maxG, maxB);
      return;
    }
    // The lookup's positions along an axis are 32-bit 16.16 numbers. Only a
    // grid of other sizes per axis reaches this with a table the size fits.
    if (std::max({maxR, maxG, maxB}) > kMaxLut3DAxis) {
      std::printf(kProfileGridTooLargeText, i, key, maxR, maxG, maxB, kMaxLut3DAxis);
      return;
    }
    sensorProfiles_[key] = ColorProfileEntry{table, byteSize, maxR, maxG, maxB};
  }
}

void CProcessingEngine::ApplySensorDefaults(CProcessingSettings& settings) const {
  if (!rep_) return;
  rep_->GetColorBalance(settings.whiteBalance);
  settings.colorMatrix = rep_->GetColorMatrix();
  settings.gain = rep_->GetGain();
  settings.monochrome = rep_->IsMonochrome() ? 1 : 0;
  // The frame gain is 2^t; exponents of 128 and more give infinity, as
  // they would in single precision.
  const int exponent = static_cast<int>(std::min<u32>(rep_->GetGainExponent(), 255));
  const f32 frameGain = std::ldexp(1.0f, exponent);
  settings.noiseModelB = frameGain;
  settings.noiseModelA = 5.0f * frameGain;
  u32 black = 0;
  if (rep_->GetBlackLevel(black)) settings.blackLevel = static_cast<i32>(black);

  for (CurvePoints* curve :
       {&settings.redCurve, &settings.greenCurve, &settings.blueCurve, &settings.lumaCurve, &settings.rgbCurve}) {
    curve->clear();
  }
  settings.styleTableKey = 0;
  settings.exposure = 0;
  settings.contrast = 0;
  settings.brightness = 0;
  settings.saturation = 0;
  settings.sharpening = 2.0f;
  settings.noiseReductionRadius = 32;
  std::fill(std::begin(settings.colorBalance), std::end(settings.colorBalance), 1.0f);
  std::fill(std::begin(settings.gamma), std::end(settings.gamma), 0.0f);
  std::fill(std::begin(settings.inputBlack), std::end(settings.inputBlack), 0.0f);
  std::fill(std::begin(settings.inputWhite), std::end(settings.inputWhite), 1.0f);
  std::fill(std::begin(settings.outputBlack), std::end(settings.outputBlack), 0.0f);
  std::fill(std::begin(settings.outputWhite), std::end(settings.outputWhite), 1.0f);
  settings.clarity = 0;
  settings.shadowRecovery = 0;
  settings.highlightRecovery = 0;
}

bool CProcessingEngine::ApplyStyle(u32 styleId, CProcessingSettings& settings, LutDescriptor& styleTable) {
  styleTable = LutDescriptor{};
  if (!styleLibrary_ || !styleLibrary_->HasStyle(styleId)) return false;
  styleLibrary_->GetStyle(styleId).ApplyTo(settings, styleTable);
  return true;
}

void CProcessingEngine::PrepareSettings(CProcessingSettings& settings, u32 styleId) {
  ApplySensorDefaults(settings);

  LutDescriptor styleTable;
  if (styleId != 0 && !ApplyStyle(styleId, settings, styleTable)) {
    std::printf(kStyleMissingText, static_cast<int>(styleId));
  }

  if (rep_) {
    const ColorTransformKey key{rep_->GetSensorProfileKey(), settings.styleTableKey, settings.outputColorSpace};
    if (!colorTransformCache_.Find(key)) {
      const ColorProfileEntry* profile = FindSensorProfile(key.sensorProfileKey);
      if (!profile) {
        std::printf("%s", kNoColorTransformText);
      } else if (u8* item = colorTransformCache_.Allocate(
                     key, LutDescriptor{nullptr, profile->byteSize, profile->maxR, profile->maxG, profile->maxB})) {
        std::memcpy(item, profile->table, profile->byteSize);
        if (settings.styleTableKey != 0) {
          // Both tables hold ProPhoto values: the sensor table's nodes, seen
          // as one row of pixels, pass through the style table in place.
          CImageBuffer nodes;
          nodes.SetReference(profile->byteSize / kBytesPerNode, 1, Rgb16, profile->byteSize, item, false);
          if (!styleTable.table || !ApplyLut3D(nodes, nodes, styleTable)) {
            std::printf("%s", kStyleTransformMissingText);
          }
        }
        u16* triplets = reinterpret_cast<u16*>(item);
        ConvertColorSpace(ProPhotoRgb, static_cast<int>(settings.outputColorSpace), 1, triplets, triplets,
                          static_cast<int>(profile->byteSize / kBytesPerNode));
      }
    }
    colorTransformCache_.Lookup(key, settings.colorTable);
  } else {
    std::printf("%s", kNoColorTransformText);
    settings.colorTable = LutDescriptor{};
  }

  settings.baseLut.Build(settings.baseCurve, kBaseCurveBits);
  settings.redLut.Build(settings.redCurve, kUserCurveBits);
  settings.greenLut.Build(settings.greenCurve, kUserCurveBits);
  settings.blueLut.Build(settings.blueCurve, kUserCurveBits);
  settings.lumaLut.Build(settings.lumaCurve, kUserCurveBits);
  settings.rgbLut.Build(settings.rgbCurve, kUserCurveBits);
}

std::vector<u32> CProcessingEngine::GetStyleIds() const {
  std::vector<u32> ids = {0};
  if (styleLibrary_) {
    const std::vector<u32> styles = styleLibrary_->GetStyleIds();
    ids.insert(ids.end(), styles.begin(), styles.end());
  }
  return ids;
}

std::vector<std::string> CProcessingEngine::GetStyleNames() const {
  std::vector<std::string> names = {kDefaultStyleName};
  if (styleLibrary_) {
    const std::vector<std::string> styles = styleLibrary_->GetStyleNames();
    names.insert(names.end(), styles.begin(), styles.end());
  }
  return names;
}

}  // namespace Vm::IC
