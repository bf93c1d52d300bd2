/*
 * Answers questions about one sensor and one capture by looking up tags in a map held by the
 * representation. CreateRawImageRep picks the class from the sensor type tag; the base class then
 * decodes scalars, floats stored as bit patterns, and byte blocks, with a fallback when a tag is
 * absent. Black and line-gain tables are handed out only after their length is checked against the
 * rows or columns they must cover. Sensor classes override the profile key and, where they differ,
 * the zones, matrix and monochrome flag. SetCorrection is the one call here that changes state,
 * and it affects later GetColorMatrix results.
 */
#include "capture/RawImageRep.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/CaptureTags.h"
#include "foundation/NumericHelpers.h"

namespace Vm::IC {
namespace {

constexpr u32 kMatrixBytes = 9 * sizeof(float);
constexpr u32 kBalanceBytes = 3 * sizeof(float);

// Some tags hold a float's bit pattern in a u32, so a numeric cast would give the wrong value:
// 0x3F800000 has to become 1.0, not 1065353216. The memcpy reinterprets the bits without breaking
// aliasing rules.
float FloatFromBits(u32 bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The first of a map's black tables (tableTags in order of preference, the
// index being the kind), or null when there is none or the first present is
// shorter than needed(kind) bytes; kind and byteLength are written only for
// a table.
template <class Needed>
const u8* FirstBlackTable(const TagMap& tags, const u32 (&tableTags)[3], Needed needed, u32& kind, u32& byteLength) {
  for (u32 k = 0; k < 3; ++k) {
    const TagBlock block = FindBlock(tags, tableTags[k]);
    if (!block) continue;
    // The search ends here instead of trying the next kind, so a short table of a preferred kind
    // hides a longer one further down the list.
    if (block.length < needed(k)) return nullptr;
    kind = k;
    byteLength = block.length;
    return block.data;
  }
  return nullptr;
}

// Fixed matrix of the four-zone family, row-major.
constexpr float kFourZoneMatrix[9] = {1.192574f, -0.199954f, 0.00738f,  -0.017726f, 1.128646f,
                                      -0.11092f, 0.027774f,  -0.172654f, 1.14488f};

// The monochrome sensors share one profile.
constexpr u32 kMonochromeProfileKey = 0x7E10D32Eu;

// Zone boundaries of the four-zone family, sensor columns and rows.
constexpr u32 kZoneColumns[3] = {0, 5816, 11608};
// The middle boundaries are not midpoints: 4356 against 8708 / 2 = 4354, and 5816 against 11608 /
// 2 = 5804. They cannot be derived by halving the outer ones.
constexpr u32 kZoneRows[3] = {0, 4356, 8708};

}  // namespace

// The map is this object's own, but the bytes its blocks point to belong to the image object,
// which must outlive any pointer handed out from here.
CRawImageRep::CRawImageRep(TagMap tags) : tags_(std::move(tags)) {}

CRawImageRep::~CRawImageRep() = default;

// A stored 0 is returned as 0; the fallback stands in only for an absent tag.
u32 CRawImageRep::ValueOr(u32 tag, u32 fallback) const {
  const u32* v = FindValue(tags_, tag);
  return v ? *v : fallback;
}

bool CRawImageRep::IsMonochrome() const { return false; }

// The outputs stay untouched on false, so callers must test the result before reading them.
bool CRawImageRep::GetSegments(u32, u32&, u32[], u32&, u32[]) const { return false; }

// Starts from identity, which remains for a monochrome sensor or a missing or short block. The
// correction is still applied then, so the result is the correction matrix itself.
std::vector<float> CRawImageRep::GetColorMatrix() const {
  std::vector<float> m = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (!IsMonochrome()) {
    const TagBlock block = FindBlock(tags_, CaptureTag::ColorMatrix);
    if (block && block.length >= kMatrixBytes) std::memcpy(m.data(), block.data, kMatrixBytes);
  }
  return ApplyCorrection(std::move(m));
}

std::vector<float> CRawImageRep::ApplyCorrection(std::vector<float> m) const {
  if (!hasCorrection_ || correction_.size() != kCorrectionWords) return m;
  float c[9];
  std::memcpy(c, correction_.data(), sizeof c);
  // m is both the left factor and the destination, so MatMul3x3f has to accept an output that
  // overlaps its input.
  MatMul3x3f(m.data(), c, m.data());
  return m;
}

f32 CRawImageRep::StandardGain() const { return GetBaseGain() * 1.065f; }

// A missing geometry tag reads as 0 in these getters, and CoveredRows and CoveredColumns build on
// that.
u32 CRawImageRep::GetWidth() const { return ValueOr(CaptureTag::FullWidth, 0); }
u32 CRawImageRep::GetHeight() const { return ValueOr(CaptureTag::FullHeight, 0); }
u32 CRawImageRep::GetActiveLeft() const { return ValueOr(CaptureTag::ActiveLeft, 0); }
u32 CRawImageRep::GetActiveTop() const { return ValueOr(CaptureTag::ActiveTop, 0); }
u32 CRawImageRep::GetActiveWidth() const { return ValueOr(CaptureTag::ActiveWidth, 0); }
u32 CRawImageRep::GetActiveHeight() const { return ValueOr(CaptureTag::ActiveHeight, 0); }

// The return value separates a stored level of 0 from no level at all; the black table getters
// depend on that difference.
bool CRawImageRep::GetBlackLevel(u32& out) const {
  const u32* v = FindValue(tags_, CaptureTag::BlackLevel);
  out = v ? *v : 0;
  return v != nullptr;
}

u32 CRawImageRep::GetGainExponent() const { return ValueOr(CaptureTag::GainExponent, 0); }
u32 CRawImageRep::GetBlackClampFactor() const { return ValueOr(CaptureTag::BlackClampFactor, 1); }

// The base gain is an integer and the factor a float bit pattern: 200 with a factor of 0.5 gives
// 100, and StandardGain turns that into 106.5. With both tags absent the result is 1.
f32 CRawImageRep::GetBaseGain() const {
  const u32* factor = FindValue(tags_, CaptureTag::GainFactor);
  return static_cast<float>(ValueOr(CaptureTag::BaseGain, 1)) * (factor ? FloatFromBits(*factor) : 1.0f);
}

// Neutral factors are written first, so a short block leaves all three at 1 rather than a partly
// filled balance.
void CRawImageRep::GetColorBalance(float out[3]) const {
  out[0] = out[1] = out[2] = 1.0f;
  const TagBlock block = FindBlock(tags_, CaptureTag::ColorBalance);
  if (block && block.length >= kBalanceBytes) std::memcpy(out, block.data, kBalanceBytes);
}

// The active area may reach past the frame: height 100, top 10 and active height 95 give 105 rows.
// The sum is made in 64 bits so it cannot wrap, and the u64 result keeps the callers' byte counts
// from wrapping too.
u64 CRawImageRep::CoveredRows() const {
  return std::max<u64>(GetHeight(), static_cast<u64>(GetActiveTop()) + GetActiveHeight());
}

u64 CRawImageRep::CoveredColumns() const {
  return std::max<u64>(GetWidth(), static_cast<u64>(GetActiveLeft()) + GetActiveWidth());
}

const u8* CRawImageRep::GetRowBlackTable(u32& black, u32& count, u32& kind, u32& byteLength) const {
  black = count = kind = byteLength = 0;
  u32 level = 0;
  if (!GetBlackLevel(level)) return nullptr;
  const u32 aux = ValueOr(CaptureTag::RowBlackCount, 0);
  // Two values per row unless a single-column table (count 0) of kind 0 or 1.
  const auto needed = [&](u32 k) { return ((aux != 0 || k == 2) ? 4 : 2) * CoveredRows(); };
  // The size needed depends on the kind being tried: for 100 rows and a count of 0, kinds 0 and 1
  // need 200 bytes and kind 2 needs 400.
  const u8* table = FirstBlackTable(tags_, kRowBlackTableTags, needed, kind, byteLength);
  if (table) {
    black = level;
    count = aux;
  }
  return table;
}

const u8* CRawImageRep::GetRowBlackTable(u32& black, u32& count, u32& kind) const {
  u32 byteLength = 0;
  return GetRowBlackTable(black, count, kind, byteLength);
}

const u8* CRawImageRep::GetColumnBlackTable(u32& black, u32& count, u32& kind, u32& byteLength) const {
  black = count = kind = byteLength = 0;
  u32 level = 0;
  if (!GetBlackLevel(level)) return nullptr;
  // Two values per sensor column, one for each row parity or half.
  const auto needed = [&](u32) { return 4 * CoveredColumns(); };
  // Unlike the row table, the size does not depend on the count: 1000 columns need 4000 bytes
  // whatever the kind.
  const u8* table = FirstBlackTable(tags_, kColumnBlackTableTags, needed, kind, byteLength);
  if (table) {
    black = level;
    count = ValueOr(CaptureTag::ColumnBlackCount, 0);
  }
  return table;
}

const u8* CRawImageRep::GetColumnBlackTable(u32& black, u32& count, u32& kind) const {
  u32 byteLength = 0;
  return GetColumnBlackTable(black, count, kind, byteLength);
}

// Needs no black level, unlike the black tables.
const u8* CRawImageRep::GetLineGainTable(u32& byteLength) const {
  byteLength = 0;
  const TagBlock block = FindBlock(tags_, CaptureTag::LineGainTable);
  if (!block || block.length < 2 * CoveredRows()) return nullptr;
  byteLength = block.length;
  return block.data;
}

const u8* CRawImageRep::GetLineGainTable() const {
  u32 byteLength = 0;
  return GetLineGainTable(byteLength);
}

std::string CRawImageRep::GetLensName() const {
  const TagBlock block = FindBlock(tags_, CaptureTag::LensName);
  if (!block) return "unknown";
  const char* text = reinterpret_cast<const char*>(block.data);
  // The search is bounded by the block length because the text may lack a terminator. Padding
  // after the first zero byte is dropped, and a block that starts with one counts as having no
  // name.
  const void* nul = std::memchr(text, 0, block.length);
  const std::size_t length = nul ? static_cast<const char*>(nul) - text : block.length;
  if (length == 0) return "unknown";
  return std::string(text, length);
}

void CRawImageRep::GetFNumber(double& out) const {
  const u32* apex = FindValue(tags_, CaptureTag::ApertureValue);
  // The tag holds an APEX aperture value, so the f-number is 2^(value / 2): a value of 4 gives
  // f/4. A missing tag gives 1.0, the same as a stored 0.
  out = apex ? std::pow(2.0, static_cast<double>(FloatFromBits(*apex)) / 2.0) : 1.0;
}

void CRawImageRep::GetFocalLength(double& out) const {
  const u32* bits = FindValue(tags_, CaptureTag::FocalLength);
  out = bits ? static_cast<double>(FloatFromBits(*bits)) : 0.0;
}

void CRawImageRep::SetCorrection(u8 mode, const u32 words[kCorrectionWords]) {
  hasCorrection_ = mode;
  // Mode 0 turns the correction off but keeps the stored words. If no words were ever stored, the
  // size check in ApplyCorrection leaves matrices unchanged.
  if (mode == 1 && words) correction_.assign(words, words + kCorrectionWords);
}

// --- Sensor classes -------------------------------------------------------

f32 CIMX161ImageRep::GetGain() const { return StandardGain(); }
u32 CIMX161ImageRep::GetSensorProfileKey() const { return 0xBCCB27B4u; }

// Mode 0 gives columns 0 and 11608 with rows 0 and 8708; mode 1 adds the middle boundary of each.
// Any other mode returns false and writes nothing.
bool CIMX211ImageRep::GetSegments(u32 mode, u32& columnCount, u32 columns[], u32& rowCount, u32 rows[]) const {
  if (mode == 0) {
    columnCount = rowCount = 2;
    columns[0] = kZoneColumns[0];
    columns[1] = kZoneColumns[2];
    rows[0] = kZoneRows[0];
    rows[1] = kZoneRows[2];
    return true;
  }
  if (mode == 1) {
    columnCount = rowCount = 3;
    std::copy(kZoneColumns, kZoneColumns + 3, columns);
    std::copy(kZoneRows, kZoneRows + 3, rows);
    return true;
  }
  return false;
}

// Reads neither the ColorMatrix tag nor IsMonochrome, so the derived classes, monochrome ones
// included, get this fixed matrix too.
std::vector<float> CIMX211ImageRep::GetColorMatrix() const {
  return ApplyCorrection(std::vector<float>(kFourZoneMatrix, kFourZoneMatrix + 9));
}
f32 CIMX211ImageRep::GetGain() const { return StandardGain(); }
u32 CIMX211ImageRep::GetSensorProfileKey() const { return 0x3A38376Fu; }

// Zones, matrix and gain come from CIMX211ImageRep; only the profile key differs.
u32 CIMX211BQEImageRep::GetSensorProfileKey() const { return 0xD2134D54u; }

bool CIMX211ALEImageRep::IsMonochrome() const { return true; }
u32 CIMX211ALEImageRep::GetSensorProfileKey() const { return kMonochromeProfileKey; }

u32 CIMX461AQRImageRep::GetSensorProfileKey() const { return 0xADA5FE0Eu; }

u32 CIMX411AQRImageRep::GetSensorProfileKey() const { return 0x977A7850u; }

// Both overrides are needed: the parent is a colour sensor, and its flag and profile key would be
// inherited otherwise.
bool CIMX411ALRImageRep::IsMonochrome() const { return true; }
u32 CIMX411ALRImageRep::GetSensorProfileKey() const { return kMonochromeProfileKey; }

bool CIMX461ALRImageRep::IsMonochrome() const { return true; }
u32 CIMX461ALRImageRep::GetSensorProfileKey() const { return kMonochromeProfileKey; }

// Shares the profile of CIMX461AQRImageRep.
u32 CIMX661AAQRImageRep::GetSensorProfileKey() const { return 0xADA5FE0Eu; }

bool CIMX661AAMRImageRep::IsMonochrome() const { return true; }
u32 CIMX661AAMRImageRep::GetSensorProfileKey() const { return kMonochromeProfileKey; }

// The const map is copied into the new object, so later changes to the caller's map do not reach
// it.
std::shared_ptr<CRawImageRep> CreateRawImageRep(const TagMap& tags) {
  const u32* type = FindValue(tags, CaptureTag::SensorType);
  if (!type) return nullptr;
  switch (*type) {
    case 25: return std::make_shared<CIMX161ImageRep>(tags);
    case 27: return std::make_shared<CIMX211ImageRep>(tags);
    case 28: return std::make_shared<CIMX211BQEImageRep>(tags);
    case 29: return std::make_shared<CIMX211ALEImageRep>(tags);
    case 30: return std::make_shared<CIMX461AQRImageRep>(tags);
    case 31: return std::make_shared<CIMX411AQRImageRep>(tags);
    case 32: return std::make_shared<CIMX411ALRImageRep>(tags);
    case 33: return std::make_shared<CIMX461ALRImageRep>(tags);
    case 34: return std::make_shared<CIMX661AAQRImageRep>(tags);
    case 35: return std::make_shared<CIMX661AAMRImageRep>(tags);
    default: return nullptr;
  }
}

}  // namespace Vm::IC
