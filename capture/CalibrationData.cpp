#include "capture/CalibrationData.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "capture/CaptureTags.h"
#include "capture/RawImageRep.h"
#include "capture/TagMap.h"
#include "foundation/ByteReader.h"

namespace Vm::IC {
namespace {

// Blob header: mark, a word not read, the offset of the first directory.
constexpr u64 kDirectoryOffsetField = 8;
constexpr u64 kDirectoryHeaderSize = 8;  // u16 count, 2 bytes not read, u32 next
constexpr u64 kEntrySize = 12;           // u16 tag, 2 bytes not read, u32 size, u32 offset
constexpr u64 kDefectEntrySize = 8;
constexpr u64 kGainMapHeaderSize = 16;
constexpr u64 kCorrectionBlockSize = 92;
// f64 values kept uninterpreted.
constexpr u16 kCalValue1032Tag = 1032;
constexpr u16 kCalValue1037Tag = 1037;
constexpr u16 kCalValue1038Tag = 1038;

// Lens-variant trailer at the end of the blob.
constexpr char kTrailerMarker[4] = {'1', 'K', 'T', 'P'};
constexpr u64 kTrailerFixedSize = 12;  // entries, then i32 count, a word not read, the marker
constexpr u64 kVariantEntrySize = 12;  // u32 offset, u32 size, u32 flags
constexpr i32 kMaxVariantEntries = 14;
constexpr u32 kVariantFlagsValid = 1;  // bits 0-1
constexpr u32 kVariantFlagLuma = 1u << 2;    // maps for tag 1083
constexpr u32 kVariantFlagChroma = 1u << 3;  // maps for tag 1082
// Directories and data the patch accepts; larger values mark a blob it leaves alone.
constexpr u32 kPatchLimit = 10'000'000;
constexpr u32 kPatchMaxMainEntries = 100;
constexpr u32 kPatchMaxVariantEntries = 1000;

bool HasMark(const u8* blob) { return !std::memcmp(blob, "IIII", 4) || !std::memcmp(blob, "MMMM", 4); }

// A little-endian reader over [offset, offset + n) of data, or none when that
// range does not lie inside the data's size bytes. Reading nothing always
// succeeds, wherever the offset points.
std::optional<ByteReader> ReaderAt(const u8* data, u64 size, u64 offset, u64 n) {
  if (n == 0) return ByteReader(nullptr, 0);
  if (offset > size || n > size - offset) return std::nullopt;
  return ByteReader(data + offset, n);
}

// f64 to f32; values beyond the f32 range become infinite instead of making
// the conversion undefined.
f32 NarrowToFloat(f64 v) {
  constexpr f64 kMax = std::numeric_limits<f32>::max();
  if (v > kMax) return std::numeric_limits<f32>::infinity();
  if (v < -kMax) return -std::numeric_limits<f32>::infinity();
  return static_cast<f32>(v);
}

// An f32 gain to Q13: trunc(clamp(g x 8192, 0, 32767)); NaN counts as 0.
u16 FloatGainToQ13(f32 g) {
  const f32 scaled = g * 8192.0f;
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 32767.0f) return 32767;
  return static_cast<u16>(scaled);
}

// The blob stores u16 gains in Q15.
u16 Q15ToQ13(u16 v) { return static_cast<u16>(v >> 2); }

// Pixels a column run adds: its length, cut at the last sensor row a u16 can
// name so that no entry wraps around to row 0.
u32 ColumnRunLength(u16 y, u16 length) { return std::min<u32>(length, 65536u - y); }

bool IsLineDefect(u16 type) {
  return std::find(std::begin(kDefectLineTypes), std::end(kDefectLineTypes), type) != std::end(kDefectLineTypes);
}

// Blocks read by nothing: tag, slot, bytes kept. A row with upToSize copies
// min(entry size, bytes); the others copy the fixed size.
struct OpaqueRow {
  u16 tag;
  u8 slot;
  u16 bytes;
  bool upToSize;
};
constexpr OpaqueRow kOpaqueRows[] = {
    {1031, 0, 16, true},   {1084, 1, 128, true},  {1039, 2, 128, false}, {1048, 2, 128, false},
    {1049, 3, 36, false},  {1050, 4, 16, false},  {1051, 5, 116, false}, {1052, 6, 8, false},
    {1054, 7, 84, false},  {1064, 8, 200, false}, {1073, 9, 144, false}, {1085, 10, 16, false},
    {1055, 11, 260, false}, {1056, 12, 260, false}, {1060, 12, 260, false}, {1057, 13, 260, false},
    {1061, 13, 260, false}, {1058, 14, 260, false}, {1062, 14, 260, false}, {1059, 15, 260, false},
    {1063, 15, 260, false}, {1065, 16, 224, false}, {1066, 17, 224, false}, {1067, 18, 224, false},
    {1068, 19, 224, false}, {1069, 20, 224, false}, {1070, 21, 224, false}, {1071, 22, 224, false},
    {1072, 23, 224, false}, {1076, 24, 224, false}, {1077, 25, 224, false}, {1078, 26, 224, false},
    {1079, 27, 224, false}, {1075, 28, 1028, false}, {1080, 29, 284, false}, {1081, 30, 284, false},
};

const OpaqueRow* FindOpaqueRow(u16 tag) {
  for (const OpaqueRow& row : kOpaqueRows)
    if (row.tag == tag) return &row;
  return nullptr;
}

// The bytes taken by the directories walked so far. A directory that overlaps
// an earlier one (a chain that loops back is one case) is refused, so the walk
// reads each byte of the blob as directory at most once. Single-directory
// blobs, the usual case, never allocate the byte map.
class DirectoryClaims {
 public:
  explicit DirectoryClaims(u64 blobSize) : size_(blobSize) {}

  // [begin, end) lies inside the blob; false when it overlaps a claimed range.
  bool Claim(u64 begin, u64 end) {
    if (!haveFirst_) {
      firstBegin_ = begin;
      firstEnd_ = end;
      haveFirst_ = true;
      return true;
    }
    if (used_.empty()) {
      used_.assign(size_, false);  // may throw std::bad_alloc
      Mark(firstBegin_, firstEnd_);
    }
    for (u64 i = begin; i < end; ++i)
      if (used_[i]) return false;
    Mark(begin, end);
    return true;
  }

 private:
  void Mark(u64 begin, u64 end) {
    for (u64 i = begin; i < end; ++i) used_[i] = true;
  }

  u64 size_;
  bool haveFirst_ = false;
  u64 firstBegin_ = 0;
  u64 firstEnd_ = 0;
  std::vector<bool> used_;
};

// Makes slot hold at least n cells, keeping its buffer when it is big enough.
void ReserveCells(GainMap& slot, u64 n) {
  if (slot.capacity >= n) return;
  slot.cells.reset();
  slot.capacity = 0;
  slot.cells.reset(new u16[n]);
  slot.capacity = static_cast<u32>(n);
}

void SetGeometry(GainMap& slot, const GainMap& header) {
  slot.x0 = header.x0;
  slot.y0 = header.y0;
  slot.width = header.width;
  slot.height = header.height;
  slot.stepX = header.stepX;
  slot.stepY = header.stepY;
}

// Refines every map of target by every lens map of the same geometry, unless
// the target's last cell says it holds no usable gains.
void MergeLensMaps(GainMapFamily& target, const GainMapFamily& lens) {
  for (i32 t = 0; t < target.count; ++t) {
    GainMap& map = target.slots[static_cast<size_t>(t)];
    const u64 n = map.CellCount();
    for (i32 l = 0; l < lens.count; ++l) {
      const GainMap& refine = lens[l];
      if (!map.SameGeometry(refine)) continue;
      const u16 last = map.cells[n - 1];
      if (last < 1001 || last >= 16000) continue;
      for (u64 i = 0; i < n; ++i) {
        const u32 product = u32{map.cells[i]} * refine.cells[i];
        map.cells[i] = static_cast<u16>(std::min<u32>(product >> 13, 16383));
      }
    }
  }
}

// --- Lens variants -----------------------------------------------------------

struct DirectoryEntry {
  u16 tag;
  u32 size;
  u32 offset;
};

// The entries of the directory whose offset lies at byte 8 of data, when the
// offset is not 0 and below kPatchLimit, the count below maxCount, and the
// directory inside the data.
std::vector<DirectoryEntry> ReadPatchDirectory(const u8* data, u64 size, u32 maxCount) {
  std::vector<DirectoryEntry> entries;
  std::optional<ByteReader> header = ReaderAt(data, size, kDirectoryOffsetField, 4);
  if (!header) return entries;
  const u32 directory = header->u32v();
  if (directory == 0 || directory >= kPatchLimit) return entries;
  std::optional<ByteReader> head = ReaderAt(data, size, directory, kDirectoryHeaderSize);
  if (!head) return entries;
  const u16 count = head->u16v();
  if (count >= maxCount) return entries;
  std::optional<ByteReader> r = ReaderAt(data, size, u64{directory} + kDirectoryHeaderSize, count * kEntrySize);
  if (!r) return entries;
  entries.reserve(count);
  for (u32 i = 0; i < count; ++i) {
    DirectoryEntry e;
    e.tag = r->u16v();
    r->skip(2);
    e.size = r->u32v();
    e.offset = r->u32v();
    entries.push_back(e);
  }
  return entries;
}

struct VariantBlock {
  u32 offset = 0;
  u32 size = 0;
};

// Copies the k-th entry of tag in the variant block over the k-th entry of tag
// in the blob, for every k where both entries are there, inside their own
// bytes, and of equal size.
void PatchTag(u8* blob, u32 size, const VariantBlock& variant, u16 tag) {
  if (u64{variant.offset} + variant.size > size) return;
  const u8* block = blob + variant.offset;
  const std::vector<DirectoryEntry> main = ReadPatchDirectory(blob, size, kPatchMaxMainEntries);
  const std::vector<DirectoryEntry> source = ReadPatchDirectory(block, variant.size, kPatchMaxVariantEntries);
  std::vector<const DirectoryEntry*> sourceOfTag;
  for (const DirectoryEntry& e : source)
    if (e.tag == tag) sourceOfTag.push_back(&e);

  size_t k = 0;
  for (const DirectoryEntry& target : main) {
    if (target.tag != tag) continue;
    const size_t index = k++;
    if (index >= sourceOfTag.size()) break;
    const DirectoryEntry& from = *sourceOfTag[index];
    if (target.size >= kPatchLimit || target.offset >= kPatchLimit) continue;
    if (from.size >= kPatchLimit || from.offset >= kPatchLimit || from.size != target.size) continue;
    if (u64{target.offset} + target.size > size) continue;
    if (u64{from.offset} + from.size > variant.size) continue;
    std::memmove(blob + target.offset, block + from.offset, target.size);
  }
}

void ApplyLensVariant(u8* blob, u32 size, u32 code) {
  if (code == 0 || size < kTrailerFixedSize + kVariantEntrySize) return;
  if (std::memcmp(blob + size - 4, kTrailerMarker, 4)) return;
  ByteReader trailer(blob, size);
  trailer.seek(size - kTrailerFixedSize);
  const i32 n = trailer.i32v();
  if (n < 1 || n > kMaxVariantEntries) return;

  std::optional<VariantBlock> chroma, luma;
  for (i32 i = 0; i < n; ++i) {
    const u64 back = kTrailerFixedSize + kVariantEntrySize * (static_cast<u64>(i) + 1);
    if (back > size) break;
    trailer.seek(size - back);
    const VariantBlock block{trailer.u32v(), trailer.u32v()};
    const u32 flags = trailer.u32v();
    if ((flags & kLensVariantCodeMask) != code || (flags & 3u) != kVariantFlagsValid) continue;
    if (flags & kVariantFlagChroma) chroma = block;
    if (flags & kVariantFlagLuma) luma = block;
  }
  if (chroma && chroma->size > 0) PatchTag(blob, size, *chroma, kCalLensChromaTag);
  if (luma && luma->size > 0) PatchTag(blob, size, *luma, kCalLensLumaTag);
}

}  // namespace

// --- CCalibrationData --------------------------------------------------------

CCalibrationData::CCalibrationData() {
  for (const OpaqueRow& row : kOpaqueRows) opaqueBlocks[row.slot].bytes.assign(row.bytes, 0);
}

CCalibrationData::~CCalibrationData() = default;

void CCalibrationData::Reset() {
  for (OpaqueBlock& b : opaqueBlocks) {
    b.present = false;
    b.tag = 0;
    std::fill(b.bytes.begin(), b.bytes.end(), u8{0});
  }
  value1026Present = value1032Present = value1037Present = value1038Present = false;
  value1026 = 0;
  value1032 = 1.0f;
  value1037 = value1038 = 0;
  correctionPresent = false;
  pendingList_.reset();
  readBudget_ = 0;
  lineDefects = {};
  pointDefects = {};
  dustSpots = {};
  for (GainMapFamily* f : {&DivisorMaps, &CellHeaderMaps, &ChromaMapsA, &ChromaMapsB, &LumaMaps, &LensChromaMapsA,
                           &LensChromaMapsB, &LensLumaMaps})
    f->count = 0;
}

void CCalibrationData::Parse(const u8* data, u32 size) {
  Reset();
  blob = data;
  blobSize = size;
  if (!data) return;
  if (size < kMinBlobSize) {
    Fail(kCalibrationOutOfBounds);
    return;
  }
  if (!HasMark(data)) {
    Fail(kCalibrationBadMark);
    return;
  }

  readBudget_ = size;
  bool walked = false;
  try {
    walked = WalkDirectories();
  } catch (const std::bad_alloc&) {
    Fail(kCalibrationAllocationFailed);
  }
  // The last defect entry read keeps its lists, whether or not a later entry
  // stopped the walk.
  try {
    ExpandDefectList();
  } catch (const std::bad_alloc&) {
    lineDefects = {};
    pointDefects = {};
    dustSpots = {};
    walked = Fail(kCalibrationAllocationFailed);
  }
  if (!walked) return;
  MergeLensMaps(LumaMaps, LensLumaMaps);
  MergeLensMaps(ChromaMapsA, LensChromaMapsA);
  MergeLensMaps(ChromaMapsB, LensChromaMapsB);
}

bool CCalibrationData::ChargeRead(u64 bytes) {
  if (bytes > readBudget_) return false;
  readBudget_ -= bytes;
  return true;
}

bool CCalibrationData::WalkDirectories() {
  DirectoryClaims claims(blobSize);
  u32 directory = ReaderAt(blob, blobSize, kDirectoryOffsetField, 4)->u32v();
  while (directory != 0) {
    std::optional<ByteReader> head = ReaderAt(blob, blobSize, directory, kDirectoryHeaderSize);
    if (!head) return Fail(kCalibrationOutOfBounds);
    const u16 count = head->u16v();
    head->skip(2);
    const u32 next = head->u32v();
    const u64 length = kDirectoryHeaderSize + count * kEntrySize;
    std::optional<ByteReader> entries = ReaderAt(blob, blobSize, directory, length);
    if (!entries || !claims.Claim(directory, directory + length)) return Fail(kCalibrationOutOfBounds);
    entries->skip(kDirectoryHeaderSize);
    for (u32 i = 0; i < count; ++i) {
      const u16 tag = entries->u16v();
      entries->skip(2);
      const u32 byteSize = entries->u32v();
      const u32 offset = entries->u32v();
      if (!HandleTag(tag, byteSize, offset)) return false;
    }
    directory = next;
  }
  return true;
}

bool CCalibrationData::HandleTag(u16 tag, u32 size, u32 offset) {
  switch (tag) {
    case kCalDefectListTag:
      return ReadDefectList(size, offset);
    case kCalLumaFloatTag:
    case kCalChromaTag:
    case kCalLumaTag:
    case kCalDivisorTag:
    case kCalCellHeaderTag:
    case kCalLensChromaTag:
    case kCalLensLumaTag:
      return ReadGainMap(tag, size, offset);
    case kCalCorrectionTag:
      return ReadCorrection(offset);
    case kCalValueTag:
      value1026 = offset;
      value1026Present = true;
      return true;
    case kCalValue1032Tag:
    case kCalValue1037Tag:
    case kCalValue1038Tag: {
      std::optional<ByteReader> r = ReaderAt(blob, blobSize, offset, 8);
      if (!r) return Fail(kCalibrationOutOfBounds);
      const f64 v = r->f64v();
      if (tag == kCalValue1032Tag) {
        value1032 = NarrowToFloat(v);
        value1032Present = true;
      } else if (tag == kCalValue1037Tag) {
        value1037 = v;
        value1037Present = true;
      } else {
        value1038 = v;
        value1038Present = true;
      }
      return true;
    }
    default:
      break;
  }
  const OpaqueRow* row = FindOpaqueRow(tag);
  if (!row) return true;  // a tag this system does not keep
  const u32 n = row->upToSize ? std::min<u32>(size, row->bytes) : row->bytes;
  std::optional<ByteReader> r = ReaderAt(blob, blobSize, offset, n);
  if (!r) return Fail(kCalibrationOutOfBounds);
  OpaqueBlock& block = opaqueBlocks[row->slot];
  std::fill(block.bytes.begin(), block.bytes.end(), u8{0});
  r->bytes(block.bytes.data(), n);
  block.tag = tag;
  block.present = true;
  return true;
}

bool CCalibrationData::ReadDefectList(u32 size, u32 offset) {
  const u64 n = size / kDefectEntrySize;
  std::optional<ByteReader> list = ReaderAt(blob, blobSize, offset, n * kDefectEntrySize);
  if (!list) return Fail(kCalibrationOutOfBounds);
  if (!ChargeRead(n * kDefectEntrySize)) return Fail(kCalibrationDataOverread);

  PendingDefectList counted{offset, n};
  for (u64 i = 0; i < n; ++i) {
    list->skip(2);
    const u16 y = list->u16v();
    const u16 type = list->u16v();
    const u16 value = list->u16v();
    if (type == kDefectPixel || (type == kDefectThresholded && value <= defectThreshold)) ++counted.points;
    else if (type == kDefectColumnRun) counted.points += ColumnRunLength(y, value);
    else if (IsLineDefect(type)) ++counted.lines;
    else if (type == kDefectDustSpot) ++counted.dust;
  }

  // This entry replaces the lists of every earlier one, also when it is refused.
  pendingList_.reset();
  // The counts are i32: a longer list cannot be held.
  constexpr u64 kMax = CCalibrationData::kMaxListLength;
  if (counted.points > kMax || counted.lines > kMax || counted.dust > kMax)
    return Fail(kCalibrationAllocationFailed);
  if (counted.points > listLimit || counted.lines > listLimit || counted.dust > listLimit)
    return Fail(kCalibrationListTooLong);
  pendingList_ = counted;
  return true;
}

void CCalibrationData::ExpandDefectList() {
  if (!pendingList_) return;
  const PendingDefectList p = *pendingList_;
  pendingList_.reset();
  pointDefects.reserve(p.points);
  lineDefects.reserve(p.lines);
  dustSpots.reserve(p.dust);

  ByteReader list = *ReaderAt(blob, blobSize, p.offset, p.entries * kDefectEntrySize);
  for (u64 i = 0; i < p.entries; ++i) {
    const u16 x = list.u16v();
    const u16 y = list.u16v();
    const u16 type = list.u16v();
    const u16 value = list.u16v();
    if (type == kDefectPixel || (type == kDefectThresholded && value <= defectThreshold)) {
      pointDefects.push_back({x, y, value, 0});
    } else if (type == kDefectColumnRun) {
      const u32 run = ColumnRunLength(y, value);
      for (u32 k = 0; k < run; ++k) pointDefects.push_back({x, static_cast<u16>(y + k), value, 0});
    } else if (IsLineDefect(type)) {
      lineDefects.push_back({x, y, value, type});
    } else if (type == kDefectDustSpot) {
      dustSpots.push_back({x, y, value, 0});
    }
  }
}

bool CCalibrationData::ReadGainMap(u16 tag, u32 size, u32 offset) {
  GainMapFamily* first = nullptr;
  GainMapFamily* second = nullptr;  // the second value of two-value cells
  u64 bytesPerCell = 2;
  switch (tag) {
    case kCalLumaFloatTag: first = &LumaMaps, bytesPerCell = 4; break;
    case kCalChromaTag: first = &ChromaMapsA, second = &ChromaMapsB, bytesPerCell = 4; break;
    case kCalLumaTag: first = &LumaMaps; break;
    case kCalDivisorTag: first = &DivisorMaps; break;
    case kCalCellHeaderTag: first = &CellHeaderMaps, bytesPerCell = 12; break;
    case kCalLensChromaTag: first = &LensChromaMapsA, second = &LensChromaMapsB, bytesPerCell = 4; break;
    case kCalLensLumaTag: first = &LensLumaMaps; break;
    default: return true;
  }

  std::optional<ByteReader> r = ReaderAt(blob, blobSize, offset, kGainMapHeaderSize);
  if (!r) return Fail(kCalibrationBadGainMap);
  GainMap header;
  header.x0 = r->u16v();
  header.y0 = r->u16v();
  header.width = r->u16v();
  header.height = r->u16v();
  header.stepX = r->u16v();
  header.stepY = r->u16v();
  if (header.stepX == 0 || header.stepY == 0) return Fail(kCalibrationBadGainMap);
  const u64 cells = header.CellCount();
  if (cells < 1 || size != kGainMapHeaderSize + cells * bytesPerCell) return Fail(kCalibrationBadGainMap);
  r = ReaderAt(blob, blobSize, offset, size);
  if (!r) return Fail(kCalibrationBadGainMap);
  r->skip(kGainMapHeaderSize);

  // Maps beyond the family's slots are dropped.
  if (static_cast<size_t>(first->count) >= first->slots.size()) return true;
  if (second && static_cast<size_t>(second->count) >= second->slots.size()) return true;
  GainMap& a = first->slots[static_cast<size_t>(first->count)];
  if (tag == kCalCellHeaderTag) {
    SetGeometry(a, header);
    ++first->count;
    return true;
  }
  // A map the family holds costs what its entry's data take in the blob: in
  // memory its cells take no more.
  if (!ChargeRead(size)) return Fail(kCalibrationDataOverread);
  GainMap* b = second ? &second->slots[static_cast<size_t>(second->count)] : nullptr;
  // The slots join their families only once their cells are filled, so a
  // failed allocation never leaves a counted map without cells.
  ReserveCells(a, cells);
  if (b) ReserveCells(*b, cells);
  for (u64 i = 0; i < cells; ++i) {
    if (tag == kCalLumaFloatTag) {
      a.cells[i] = FloatGainToQ13(r->f32v());
    } else {
      a.cells[i] = Q15ToQ13(r->u16v());
      if (b) b->cells[i] = Q15ToQ13(r->u16v());
    }
  }
  SetGeometry(a, header);
  ++first->count;
  if (b) {
    SetGeometry(*b, header);
    ++second->count;
  }
  return true;
}

bool CCalibrationData::ReadCorrection(u32 offset) {
  std::optional<ByteReader> r = ReaderAt(blob, blobSize, offset, kCorrectionBlockSize);
  if (!r) return Fail(kCalibrationOutOfBounds);
  r->skip(2);
  const u16 kind = r->u16v();
  for (f32& word : correction) word = r->f32v();
  correctionTail = r->u32v();
  if (kind == kCorrectionKindValid) correctionPresent = true;
  return true;
}

const OpaqueBlock* CCalibrationData::FindOpaqueBlock(u16 tag) const {
  const OpaqueRow* row = FindOpaqueRow(tag);
  return row ? &opaqueBlocks[row->slot] : nullptr;
}

std::array<u32, kCorrectionFloats + 1> CCalibrationData::CorrectionWords() const {
  std::array<u32, kCorrectionFloats + 1> words{};
  for (u32 i = 0; i < kCorrectionFloats; ++i) words[i] = std::bit_cast<u32>(correction[i]);
  return words;
}

// --- Lens variant selection --------------------------------------------------

u32 LensVariantCode(std::string_view lensName) {
  for (const LensVariantRow& row : LensVariantTable)
    if (row.name == lensName) return row.code;
  if (lensName.substr(0, kFirstLensGroupPrefix.size()) == kFirstLensGroupPrefix) return kUnlistedLensVariantCode;
  return 0;
}

bool SelectLensCalibrationVariant(CRawImageRep* rep, CCalibrationData* record) {
  if (!rep || !record) return false;
  const TagBlock blob = rep->GetBlock(CaptureTag::CalibrationBlob);
  if (!blob) return false;
  ApplyLensVariant(blob.data, blob.length, LensVariantCode(rep->GetLensName()));
  record->Parse(blob.data, blob.length);
  return true;
}

}  // namespace Vm::IC
