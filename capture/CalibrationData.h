#pragma once
// The sensor's calibration blob (capture tag 272) and its parsed form: defect
// lists, gain maps in Q13 (8192 = 1.0), the colour-correction block, blocks
// kept but not interpreted, and the lens-variant blocks that replace some gain
// maps for particular lenses. The blob comes from the raw file: every
// directory, entry and data range is checked against the blob's size before it
// is read, and lens-variant patching writes only inside the maps it replaces.
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/Types.h"

namespace Vm::IC {

class CRawImageRep;

// Printed by the calibration pass when the raw file has no calibration blob.
inline constexpr char kCalibrationDataErrorText[] = "Calibration Data error\n";

// CCalibrationData::errorCode.
inline constexpr u32 kCalibrationBadMark = 100;
inline constexpr u32 kCalibrationAllocationFailed = 102;  // also: a list longer than an i32 count
inline constexpr u32 kCalibrationBadGainMap = 104;
// The blob is shorter than its header, or a directory, an entry or the data
// of a tag lies outside it, or the directory chain runs into itself.
inline constexpr u32 kCalibrationOutOfBounds = 106;
// A defect list holds more entries than listLimit allows (see the record).
inline constexpr u32 kCalibrationListTooLong = 108;
// The entries read more bytes of list and map data than the blob holds: some
// of them share their data (see CCalibrationData::Parse).
inline constexpr u32 kCalibrationDataOverread = 110;

// Printed by the calibration objects when the parse refused a defect list.
inline constexpr char kCalibrationListTooLongText[] =
    "Calibration Data error: defect list longer than the frame has pixels\n";
// Printed by the calibration objects when the parse refused an entry whose
// data the blob's earlier entries had already used up.
inline constexpr char kCalibrationDataOverreadText[] =
    "Calibration Data error: entries read more data than the blob holds\n";

// Tags of the blob's directory entries that carry lists, maps or the
// correction block; the tags kept uninterpreted are listed in the parser.
inline constexpr u16 kCalDefectListTag = 1024;
inline constexpr u16 kCalLumaFloatTag = 1025;  // f32 per cell
inline constexpr u16 kCalValueTag = 1026;      // a u32 in the entry's offset word
inline constexpr u16 kCalChromaTag = 1035;     // two u16 per cell: chroma A, chroma B
inline constexpr u16 kCalLumaTag = 1040;
inline constexpr u16 kCalCorrectionTag = 1044;
inline constexpr u16 kCalDivisorTag = 1046;
inline constexpr u16 kCalCellHeaderTag = 1047;   // 12 bytes per cell, header kept only
inline constexpr u16 kCalLensChromaTag = 1082;   // as 1035, lens-dependent
inline constexpr u16 kCalLensLumaTag = 1083;     // as 1040, lens-dependent

// Defect types of tag 1024.
inline constexpr u16 kDefectPixel = 129;
inline constexpr u16 kDefectColumnRun = 132;   // value pixels down from (x, y)
inline constexpr u16 kDefectThresholded = 134; // taken when value <= defectThreshold
inline constexpr u16 kDefectDustSpot = 139;
inline constexpr u16 kDefectLineTypes[] = {131, 137, 138, 140};

inline constexpr u32 kCorrectionKindValid = 4;
inline constexpr u32 kCorrectionFloats = 21;

struct DefectEntry {
  u16 x = 0;
  u16 y = 0;
  u16 value = 0;  // a column run's entries carry the run length
  u16 type = 0;   // set in line defects only
};

struct GainMap {
  u16 x0 = 0;  // sensor column and row of the map's first pixel
  u16 y0 = 0;
  u16 width = 0;  // pixels
  u16 height = 0;
  u16 stepX = 0;  // pixels per cell
  u16 stepY = 0;
  std::unique_ptr<u16[]> cells;  // Q13 gains row by row, CellCount() of them
  u32 capacity = 0;              // cells allocated; kept across parses

  u32 CellsX() const { return stepX ? (u32{width} + stepX - 1) / stepX : 0; }
  u32 CellsY() const { return stepY ? (u32{height} + stepY - 1) / stepY : 0; }
  u64 CellCount() const { return u64{CellsX()} * CellsY(); }
  bool SameGeometry(const GainMap& o) const {
    return x0 == o.x0 && y0 == o.y0 && width == o.width && height == o.height && stepX == o.stepX &&
           stepY == o.stepY;
  }
};

// A fixed number of slots; the first count hold the maps in blob order. Maps
// beyond the last slot are dropped.
struct GainMapFamily {
  explicit GainMapFamily(u32 slotCount) : slots(slotCount) {}
  i32 count = 0;
  std::vector<GainMap> slots;

  const GainMap& operator[](i32 k) const { return slots[static_cast<size_t>(k)]; }
};

// A block read by nothing, kept in the size its tag fixes. Some pairs of
// tags share one slot; tag says which filled it.
struct OpaqueBlock {
  bool present = false;
  u16 tag = 0;
  std::vector<u8> bytes;  // the slot's size; zeros beyond a shorter copy
};

class CCalibrationData {
 public:
  static constexpr u32 kMinBlobSize = 20;
  static constexpr u32 kDefaultDefectThreshold = 100;
  static constexpr u32 kOpaqueSlotCount = 31;
  static constexpr u64 kMaxListLength = 0x7FFFFFFF;  // the lists' counts are i32

  CCalibrationData();
  ~CCalibrationData();
  CCalibrationData(const CCalibrationData&) = delete;
  CCalibrationData& operator=(const CCalibrationData&) = delete;

  // Resets the record and parses the blob into it, then merges the lens maps
  // into the maps they refine. A failure stops the parse and leaves its code
  // in errorCode; what was read before stays, and no lens map is merged.
  //
  // The work and memory of a parse are bounded by the blob's size: the defect
  // lists that entries count and the gain maps that the families hold may
  // between them read at most blobSize bytes of the blob. Entries with data
  // of their own never come near that; entries pointing at the same bytes
  // over and over are refused with kCalibrationDataOverread once they pass
  // it. Only the last defect entry's lists are kept, so earlier ones are
  // counted and checked but never expanded.
  void Parse(const u8* blob, u32 size);

  // The block kept for tag, or null when tag has no block.
  const OpaqueBlock* FindOpaqueBlock(u16 tag) const;
  // The 21 correction words as stored followed by a 0: what the sensor
  // representation's SetCorrection takes.
  std::array<u32, kCorrectionFloats + 1> CorrectionWords() const;

  const u8* blob = nullptr;  // not owned: the tag map's block
  u32 errorCode = 0;         // never reset by a parse

  std::array<OpaqueBlock, kOpaqueSlotCount> opaqueBlocks;
  bool value1026Present = false;
  u32 value1026 = 0;
  bool value1032Present = false;
  f32 value1032 = 1.0f;  // stored as f64
  bool value1037Present = false;
  f64 value1037 = 0;
  bool value1038Present = false;
  f64 value1038 = 0;

  u32 blobSize = 0;
  bool correctionPresent = false;  // tag 1044 with kind 4
  std::array<f32, kCorrectionFloats> correction{};
  u32 correctionTail = 0;  // bytes 88-91 of the block
  u32 defectThreshold = kDefaultDefectThreshold;
  // Longest defect list a parse accepts. A few kilobytes of column runs can
  // ask for billions of entries; the calibration objects set this to the
  // frame's pixel count before parsing, so such a list is refused before
  // anything is allocated for it.
  u64 listLimit = kMaxListLength;

  std::vector<DefectEntry> lineDefects;
  std::vector<DefectEntry> pointDefects;
  std::vector<DefectEntry> dustSpots;

  GainMapFamily DivisorMaps{16};
  GainMapFamily CellHeaderMaps{16};  // tag 1047: headers only, no cells
  GainMapFamily ChromaMapsA{16};
  GainMapFamily ChromaMapsB{16};
  GainMapFamily LumaMaps{32};
  GainMapFamily LensChromaMapsA{16};
  GainMapFamily LensChromaMapsB{16};
  GainMapFamily LensLumaMaps{16};

 private:
  void Reset();
  bool WalkDirectories();
  bool HandleTag(u16 tag, u32 size, u32 offset);
  bool ReadDefectList(u32 size, u32 offset);
  // Fills the three lists from the last defect entry read, if any.
  void ExpandDefectList();
  bool ReadGainMap(u16 tag, u32 size, u32 offset);
  // Takes bytes from what the parse may still read in full; false when they
  // are not there.
  bool ChargeRead(u64 bytes);
  bool ReadCorrection(u32 offset);
  bool Fail(u32 code) {
    errorCode = code;
    return false;
  }

  // The defect entry whose lists the record will hold: where its entries lie
  // and what its counting pass found.
  struct PendingDefectList {
    u64 offset = 0;
    u64 entries = 0;
    u64 points = 0, lines = 0, dust = 0;
  };
  std::optional<PendingDefectList> pendingList_;
  u64 readBudget_ = 0;  // bytes of list and map data the parse may still read
};

// Lens names with their variant codes: a single bit among bits 4 to 18, or 0
// for no variant. Names are compared exactly, case and all.
struct LensVariantRow {
  std::string_view name;
  u32 code;
};

// A lens of the first group that is not listed takes kUnlistedLensVariantCode.
inline constexpr std::string_view kFirstLensGroupPrefix = "Halvorn AX";
inline constexpr u32 kUnlistedLensVariantCode = 16;
inline constexpr u32 kLensVariantCodeMask = 0x7FFF0;  // bits 4-18

inline constexpr LensVariantRow LensVariantTable[] = {
    // First group.
    {"Halvorn AX 24mm f/4.0", 0x00020},
    {"Halvorn AX 28mm f/4.5", 0x00040},
    {"Halvorn AX 28mm f/4.5 Tilt", 0x01000},
    {"Halvorn AX 35mm f/3.5", 0x00080},
    {"Halvorn AX 35mm f/3.5 II", 0x00080},
    {"Halvorn AX 40-80mm f/4.0-5.6", 0x00100},
    {"Halvorn AX 45mm f/3.5", 0x00200},
    {"Halvorn AX 55mm f/2.8", 0x00010},
    {"Halvorn AX 75-150mm f/4.0-5.6", 0x00800},
    {"Halvorn AX 80mm f/2.8", 0x00010},
    {"Halvorn AX 110mm f/2.8", 0x00010},
    {"Halvorn AX 120mm f/4.0 Macro", 0x00400},
    {"Halvorn AX 150mm f/3.5", 0x00010},
    {"Halvorn AX 240mm f/4.5", 0x00010},
    // Second group ("Tervane WR ..."); unlisted names of it have no variant.
    {"Tervane WR 23mm f/5.6", 0x02000},
    {"Tervane WR 23mm f/5.6 Shift", 0x02000},
    {"Tervane WR 32mm f/4.0", 0x04000},
    {"Tervane WR 35mm f/4.0", 0x04000},
    {"Tervane WR 43mm f/4.5", 0x08000},
    {"Tervane WR 50mm f/4.0", 0x00000},
    {"Tervane WR 60mm f/4.0", 0x10000},
    {"Tervane WR 70mm f/5.6", 0x20000},
    {"Tervane WR 72mm f/4.0", 0x10000},
    {"Tervane WR 90mm f/5.6", 0x40000},
    {"Tervane WR 120mm f/5.6", 0x00000},
    {"Tervane WR 150mm f/5.6", 0x00000},
    {"Tervane WR 180mm f/5.6", 0x00000},
};

// The variant code of a lens name: its row, else kUnlistedLensVariantCode for
// a name that starts with the first group's prefix, else 0.
u32 LensVariantCode(std::string_view lensName);

// Patches the lens-dependent maps (tags 1082 and 1083) of the representation's
// calibration blob in place with the variant block made for its lens, then
// parses the blob into record. false when there is no blob (record untouched);
// otherwise true, whatever the parse found (see record->errorCode).
bool SelectLensCalibrationVariant(CRawImageRep* rep, CCalibrationData* record);

}  // namespace Vm::IC
