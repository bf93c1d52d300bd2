#include "capture/CaptureFormat.h"

#include <algorithm>
#include <cstring>

#include "capture/CaptureTags.h"
#include "foundation/ByteOrder.h"
#include "foundation/Logger.h"

namespace Vm::IC {

namespace {

// Both ends are inclusive. Ranges must not overlap, because TagKind tests a single candidate.
struct KindRange {
  u32 first, last, kind;
};

// Sorted by tag; tags not listed are of kind 0.
constexpr KindRange kKinds[] = {
    {256, 257, 1},   {258, 258, 5},   {260, 261, 1},   {262, 263, 4},   {264, 270, 1},
    {274, 274, 3},   {275, 275, 1},   {515, 516, 5},   {523, 524, 1},   {526, 526, 1},
    {528, 529, 2},   {530, 530, 3},   {531, 531, 1},   {533, 533, 1},   {540, 540, 4},
    {541, 542, 1},   {543, 543, 4},   {544, 544, 1},   {545, 545, 2},   {546, 546, 1},
    {547, 547, 4},   {548, 548, 1},   {549, 550, 4},   {551, 553, 1},   {554, 556, 2},
    {559, 559, 4},   {560, 569, 1},   {576, 579, 1},   {580, 581, 2},   {582, 585, 1},
    {586, 586, 3},   {587, 587, 1},   {588, 588, 4},   {589, 593, 1},   {594, 594, 2},
    {595, 598, 1},   {599, 599, 2},   {600, 602, 4},   {603, 603, 1},   {604, 605, 4},
    {606, 606, 2},   {607, 608, 4},   {609, 609, 1},   {610, 610, 5},   {611, 614, 1},
    {615, 615, 2},   {617, 617, 2},   {618, 618, 4},   {619, 621, 1},   {622, 622, 2},
    {623, 623, 1},   {768, 768, 1},   {769, 769, 5},   {772, 772, 1},   {773, 773, 4},
    {774, 775, 1},   {784, 784, 5},   {785, 785, 1},   {786, 786, 5},   {800, 802, 2},
    {1024, 1027, 2}, {1028, 1030, 1}, {1031, 1031, 2}, {1032, 1033, 1}, {1040, 1040, 5},
    {1041, 1041, 1}, {1042, 1042, 5}, {1043, 1043, 1}, {1044, 1047, 2}, {1048, 1050, 1},
    {1056, 1062, 1}, {1088, 1088, 2}, {1089, 1089, 1}, {1090, 1092, 4}, {1104, 1108, 1},
    {1109, 1111, 5}, {1120, 1120, 1}, {1121, 1122, 2}, {1123, 1124, 1}, {1328, 1328, 5},
    {1332, 1333, 5}, {1334, 1335, 1}, {1336, 1340, 2}, {1341, 1341, 4}, {1342, 1342, 1},
    {1343, 1343, 2}, {1344, 1348, 1}, {1349, 1349, 2}, {1350, 1351, 1}, {1352, 1352, 5},
    {1353, 1353, 4}, {1376, 1376, 4}, {1377, 1377, 1},
};

}  // namespace

CaptureFormat::CaptureFormat(u32 base, u32 limit) : base_(base), limit_(limit) {}

CaptureFormat::~CaptureFormat() {
  entryCount_ = 0;
  next_ = 0;
}

// Read keeps this base but replaces the limit with the source size.
void CaptureFormat::SetRange(u32 base, u32 limit) {
  base_ = base;
  limit_ = limit;
}

// Entry words were copied raw, so a big-endian tag 256 arrives on a little-endian host as
// 0x00010000 and is swapped to 0x00000100.
u32 CaptureFormat::FromFile(u32 word) const { return bigEndian_ ? Swap32(word) : word; }

bool CaptureFormat::Read(DataAccessor& source, u32 directoryOverride) {
  limit_ = source.size;
  next_ = 0;
  if (!source.ReadRange(base_, header_, sizeof header_)) return false;

  const u32 mark = LoadU32(header_, false);
  if (mark != kCaptureMarkLittle && mark != kCaptureMarkBig) return false;
  bigEndian_ = (mark == kCaptureMarkBig);

  const u32 code = LoadU32(header_ + 4, bigEndian_);
  if (code == kCaptureRawH) {
    u8 legacy[kCaptureLegacyHeaderSize];
    if (!source.ReadRange(base_, legacy, sizeof legacy)) return false;
    ReadLegacyHeader(legacy);
    return true;
  }
  if (code != kCaptureRawT && code != kCaptureRawB && code != kCaptureRawC) return false;

  const u32 offset = directoryOverride ? directoryOverride : LoadU32(header_ + 8, bigEndian_);
  const u64 directory = u64{base_} + offset;
  u8 head[8];
  if (!source.ReadRange(directory, head, sizeof head)) return false;
  i32 count = static_cast<i32>(LoadU32(head, bigEndian_));
  if (count > static_cast<i32>(kCaptureMaxEntries)) {
    count = kCaptureMaxEntries;
    LogError("%s", kCaptureTagsSkipped);
  }
  if (count < 1) return false;
  const u64 tableBytes = u64(count) * sizeof(CaptureFormatEntry);
  CaptureFormatEntry table[kCaptureMaxEntries];
  if (!source.ReadRange(directory + sizeof head, table, tableBytes)) return false;

  entryCount_ = 0;
  for (i32 i = 0; i < count; ++i) {
    if (!AddEntry(table[i], true)) return false;
  }
  next_ = LoadU32(head + 4, bigEndian_);
  return u64{next_} + base_ <= limit_;
}

void CaptureFormat::ReadLegacyHeader(const u8 header[kCaptureLegacyHeaderSize]) {
  const bool big = bigEndian_;
  auto word = [&](u32 at) { return LoadU32(header + at, big); };
  AddValueEntry(CaptureTag::Orientation, 4, 4, word(12));
  AddValueEntry(CaptureTag::Tag257, 4, 4, word(16));
  AddValueEntry(CaptureTag::BodySerialNumber, 1, 16, 20);  // the text in place
  AddValueEntry(CaptureTag::SensorType, 4, 4, word(36));
  AddValueEntry(CaptureTag::Tag260, 4, 4, word(40));
  AddValueEntry(CaptureTag::Iso, 4, 4, word(44));
  AddValueEntry(CaptureTag::ColorMatrix, 4, 36, 48);  // nine words in place
  AddValueEntry(CaptureTag::ColorBalance, 4, 12, 84);  // three words in place
  // Full width and height, the active area and the raw format code.
  for (u32 i = 0; i < 7; ++i) AddValueEntry(CaptureTag::FullWidth + i, 4, 4, word(96 + 4 * i));
  static_assert(CaptureTag::FullWidth + 6 == CaptureTag::RawFormatCode);
  AddValueEntry(CaptureTag::Frame, 2, word(128), word(124));
  AddValueEntry(CaptureTag::CalibrationBlob, 4, word(136), word(132));
  AddValueEntry(CaptureTag::Tag274, 4, 4, word(148));
  AddValueEntry(CaptureTag::ImageNumber, 4, 4, word(152));
}

// Fails when the table is full. The value word is not checked here because it may be inline data
// or an offset; ReadData checks the offset when it is used.
bool CaptureFormat::AddEntry(const CaptureFormatEntry& raw, bool check) {
  if (entryCount_ >= kCaptureMaxEntries) return false;
  CaptureFormatEntry e = raw;
  if (check) {
    e.value = FromFile(e.value);
    e.tag = FromFile(e.tag);
    e.byteSize = FromFile(e.byteSize);
    if (e.byteSize > limit_) return false;
    e.elementSize = FromFile(e.elementSize);
    if (e.elementSize > limit_) return false;
  }
  entries_[entryCount_++] = e;
  return true;
}

// Expects host-order words and drops the entry silently when the table is full.
void CaptureFormat::AddValueEntry(u32 tag, u32 elementSize, u32 byteSize, u32 valueOrOffset) {
  if (entryCount_ >= kCaptureMaxEntries) return;
  entries_[entryCount_++] = CaptureFormatEntry{tag, elementSize, byteSize, valueOrOffset};
}

// Searches backwards, so the last of several entries with the same tag wins. The pointer refers to
// this object's own table.
const CaptureFormatEntry* CaptureFormat::FindTag(u32 tag) const {
  for (u32 i = entryCount_; i-- > 0;) {
    if (entries_[i].tag == tag) return &entries_[i];
  }
  return nullptr;
}

u32 CaptureFormat::GetTagSize(u32 tag) const {
  const CaptureFormatEntry* e = FindTag(tag);
  return e ? e->byteSize : 0;
}

// Zero can mean an absent tag or a stored zero; GetU32 tells them apart. Above 4 bytes the result
// is the data offset.
u32 CaptureFormat::GetTagValue(u32 tag) const {
  const CaptureFormatEntry* e = FindTag(tag);
  return e ? e->value : 0;
}

bool CaptureFormat::GetU32(u32 tag, u32& out) const {
  const CaptureFormatEntry* e = FindTag(tag);
  if (!e) return false;
  out = e->value;
  return true;
}

bool CaptureFormat::GetFloat(u32 tag, float& out) const {
  const CaptureFormatEntry* e = FindTag(tag);
  if (!e) return false;
  // Copies the bits without converting the number: 0x3F800000 gives 1.0.
  std::memcpy(&out, &e->value, 4);
  return true;
}

bool CaptureFormat::ReadData(DataAccessor& source, u32 tag, void* buffer, u32 count) const {
  const CaptureFormatEntry* e = FindTag(tag);
  if (!e) return false;
  if (e->byteSize <= 4) {
    std::memcpy(buffer, &e->value, std::min<u32>(count, 4));
    return true;
  }
  // The data must lie inside the file; never read around it.
  if (!source.ReadRange(u64{base_} + e->value, buffer, count)) return false;
  if (!bigEndian_) return true;
  // The elements of the entry's bytes that lie within the count read.
  const u32 span = std::min(e->byteSize, count);
  if (e->elementSize == 4) SwapEach<u32>(buffer, span / 4);
  if (e->elementSize == 2) SwapEach<u16>(buffer, span / 2);
  return true;
}

u32 CaptureFormat::TagKind(u32 tag) {
  const KindRange* end = std::end(kKinds);
  // Finds the first range that starts after the tag, then steps back one. Tag 265 lands on 264-270
  // and gets kind 1; tag 527 lands on 526-526 and is unknown.
  const KindRange* it =
      std::upper_bound(std::begin(kKinds), end, tag, [](u32 t, const KindRange& r) { return t < r.first; });
  if (it == std::begin(kKinds)) return kTagKindUnknown;
  --it;
  return tag <= it->last ? it->kind : kTagKindUnknown;
}

}  // namespace Vm::IC
