#pragma once
// The processing engine: the sensor colour profiles, the caches that live in
// the engine's memory block, the attached sensor and the preparation of a
// conversion's settings. One engine serves every conversion of the process,
// one conversion at a time.
//
// Memory map of the block it is given (offsets from its start):
//   [0, 8 MiB)      colour-transform table cache
//   [8 MiB, 12 MiB) style library (its style table cache)
//   [12 MiB, 80 MiB) pyramid cache
//   [80 MiB, end)   processing memory of a conversion
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/RawImageRep.h"
#include "engine/ImageOperation.h"
#include "engine/ProcessingSettings.h"
#include "engine/PyramidCache.h"
#include "engine/SlotCache.h"
#include "foundation/Types.h"

namespace Vm::IC {

class CFastStaticCalibration;
class KTStyleLibrary;
class ThreadPool;

// Even sensor rows (counted from the active top), each the first of a row
// pair to decode, ascending; decimated when they are taken at a step above 2.
struct DecodeRowList {
  std::vector<u32> rows;
  bool decimated = false;
};

inline constexpr char kNoRawRepText[] = "Unsupported sensor - no raw rep\n";
inline constexpr char kValidationFailedText[] = "Unsupported sensor - validation failed\n";

// Maps the settings' output rectangle back to the sensor: the processing
// rectangle. Proxy-only runs keep theirs.
void ComputeProcessingRect(CProcessingSettings& settings);

class CResampler;
struct ResampleRects;

// The transform and the source and destination rectangles of the quarter
// turn of a result developed from processing rectangle processing at scale
// s (origins floored as signed values, sizes rounded up).
void PrepareRotation(const CProcessingSettings& settings, const ImageRect& processing, f32 s, CResampler& transform,
                     ResampleRects& rects);

// A sensor colour profile: a 3-D table of u16 R, G, B triplets inside the
// engine context's profile buffer, with its byte size and the highest node
// index of each axis. The table may start at any byte offset of that buffer
// (files are packed back to back), so it is read with memcpy.
struct ColorProfileEntry {
  const u8* table = nullptr;
  u32 byteSize = 0;
  u32 maxR = 0;
  u32 maxG = 0;
  u32 maxB = 0;
};

class CProcessingEngine {
 public:
  static constexpr u64 kColorTransformOffset = 0;
  static constexpr u64 kStyleOffset = 8ull << 20;
  static constexpr u64 kPyramidOffset = 12ull << 20;
  static constexpr u64 kProcessingOffset = 80ull << 20;

  static constexpr const char* kIllegalProfileBufferText = "Illegal color profile buffer";
  static constexpr const char* kProfileEntryTruncatedText = "Color profile entry %u passes the end of its buffer\n";
  static constexpr const char* kProfileGridMismatchText =
      "Color profile entry %u (key 0x%08X): %u bytes do not hold grid maxima %u, %u, %u\n";
  static constexpr const char* kProfileGridTooLargeText =
      "Color profile entry %u (key 0x%08X): grid maxima %u, %u, %u pass the largest of %u\n";
  static constexpr const char* kStyleMissingText = "Style id %d does not exist\n";
  static constexpr const char* kNoColorTransformText = "No Color transform associated with sensor \n";
  static constexpr const char* kStyleTransformMissingText = "Style tranform not found \n";
  static constexpr const char* kDefaultStyleName = "Default Style";

  static constexpr u32 kBaseCurveBits = 14;
  static constexpr u32 kUserCurveBits = 11;

  // memory: the engine's block of size bytes (not owned). Ranges that do not
  // fit in a smaller block are cut to what is there. pool (not owned; may be
  // null) bakes the built-in styles' colour tables.
  CProcessingEngine(u8* memory, u64 size, ThreadPool* pool = nullptr);
  ~CProcessingEngine();
  CProcessingEngine(const CProcessingEngine&) = delete;
  CProcessingEngine& operator=(const CProcessingEngine&) = delete;

  // Parses one profile file's bytes into the sensor-profile map; a key seen
  // again replaces the earlier entry. The entries point into buffer, which
  // must outlive the engine. Each entry's table follows its header and the
  // next header follows that table. Grids may have other sizes per axis. A
  // buffer below 28 bytes, an entry that passes the end, a grid with fewer
  // than two nodes an axis or more than the lookup can address, or a table
  // that is not whole 6-byte nodes or holds fewer than its grid needs is
  // reported on standard output and ends the parse; entries registered
  // before stay.
  void RegisterColorProfiles(const u8* buffer, u64 size);

  // The attached sensor's defaults; nothing changes without a sensor.
  void ApplySensorDefaults(CProcessingSettings& settings) const;
  // Sensor defaults, the style (0: none), the colour-transform table (from
  // the cache, or built from the sensor profile into it) and the curve tables.
  void PrepareSettings(CProcessingSettings& settings, u32 styleId);

  // Builds the sensor representation of an image from its tag map and
  // attaches it with a fresh calibration for decoding; false (with the
  // printed reason) for an unknown sensor or one without a colour profile.
  bool AttachSensor(u32 imageId, TagMap& tags);
  // One conversion with prepared settings: processing rectangle, pyramid,
  // row decoding and calibration, the raw processor's run (direct or at scale
  // 1 and resized) and the turn to the file's orientation. out and mask are
  // attached here inside the engine's memory. False when the settings give
  // nothing to process, when the frame cannot be decoded, or when the
  // engine's memory cannot hold the run.
  bool Process(const RawFrameDescriptor& frame, CImageBuffer& out, CImageBuffer* mask, RgbHistogram* histogram,
               CProcessingSettings& settings, ThreadPool& pool, AbortFlag* abort);
  DecodeRowList GetDecodeRows(const CProcessingSettings& settings, u32 activeHeight) const;

  // 0 ("Default Style"), then the style library's styles.
  std::vector<u32> GetStyleIds() const;
  std::vector<std::string> GetStyleNames() const;

  // The representation and image id of the attached sensor; the sensor
  // attachment replaces them.
  void SetAttachedSensor(std::shared_ptr<CRawImageRep> rep, u32 imageId) {
    rep_ = std::move(rep);
    imageId_ = imageId;
  }
  const std::shared_ptr<CRawImageRep>& GetRawImageRep() const { return rep_; }
  u32 GetImageId() const { return imageId_; }
  const std::shared_ptr<CFastStaticCalibration>& GetFastCalibration() const { return fastCalibration_; }
  void SetFastCalibration(std::shared_ptr<CFastStaticCalibration> calibration) {
    fastCalibration_ = std::move(calibration);
  }

  const std::map<u32, ColorProfileEntry>& GetSensorProfiles() const { return sensorProfiles_; }
  const ColorProfileEntry* FindSensorProfile(u32 key) const {
    const auto it = sensorProfiles_.find(key);
    return it == sensorProfiles_.end() ? nullptr : &it->second;
  }

  void SetRowCache(RawRowCache* cache) { rowCache_ = cache; }
  RawRowCache* GetRowCache() const { return rowCache_; }
  ColorTransformCache& GetColorTransformCache() { return colorTransformCache_; }
  CPyramidCache& GetPyramidCache() { return pyramidCache_; }
  KTStyleLibrary& GetStyleLibrary() { return *styleLibrary_; }
  u8* GetStyleMemory() const { return styleMemory_; }
  u64 GetStyleMemorySize() const { return styleMemorySize_; }
  u8* GetProcessingMemory() const { return memory_; }
  u64 GetProcessingMemorySize() const { return memorySize_; }
  const DebugImageHook& GetDebugHook() const { return debugHook_; }
  void SetDebugHook(DebugImageHook hook) { debugHook_ = std::move(hook); }
  // For a program that converts once (SdkInstance.h, SetMemoryReleasedEarly);
  // off by default. While set, Process neither takes rows from the row cache
  // nor stores them there, calls frameDecoded (when given) once the rows of
  // the run that makes its result are decoded (not those of the pyramid's
  // reduced run), after which it reads nothing more of the compressed frame,
  // and gives the pages of the decoded frame back to the system once the
  // chain has read it, so that the chain's images take those pages rather
  // than new ones. The result is the same; a later conversion decodes every
  // row again.
  void SetMemoryReleasedEarly(bool released, std::function<void()> frameDecoded = {}) {
    memoryReleasedEarly_ = released;
    frameDecoded_ = released ? std::move(frameDecoded) : std::function<void()>();
  }

 private:
  // True when the style exists; then it has been applied to settings and
  // styleTable describes its colour table (none when it has no table).
  bool ApplyStyle(u32 styleId, CProcessingSettings& settings, LutDescriptor& styleTable);

  RawRowCache* rowCache_ = nullptr;
  // The built-in styles and their colour tables, in the style range.
  std::shared_ptr<KTStyleLibrary> styleLibrary_;
  u8* styleMemory_ = nullptr;
  u64 styleMemorySize_ = 0;
  std::map<u32, ColorProfileEntry> sensorProfiles_;
  ColorTransformCache colorTransformCache_;
  CPyramidCache pyramidCache_;
  u64 memorySize_ = 0;
  u8* memory_ = nullptr;
  std::shared_ptr<CRawImageRep> rep_;
  u32 imageId_ = 0;
  std::shared_ptr<CFastStaticCalibration> fastCalibration_;
  DebugImageHook debugHook_;
  bool memoryReleasedEarly_ = false;
  std::function<void()> frameDecoded_;
};

}  // namespace Vm::IC
