#pragma once
// Sensor representations: what the decoding, calibration and development
// steps need to know about one image sensor and one capture, answered from
// the tag map the image object collected. One class per sensor type.
#include <memory>
#include <string>
#include <vector>

#include "capture/TagMap.h"
#include "foundation/Types.h"

namespace Vm::IC {

// Printed by the caller when CreateRawImageRep gives no representation.
inline constexpr const char kUnsupportedSensorText[] = "Unsupported sensor - no raw rep\n";

class CRawImageRep {
 public:
  static constexpr u32 kCorrectionWords = 22;

  explicit CRawImageRep(TagMap tags);
  virtual ~CRawImageRep();

  CRawImageRep(const CRawImageRep&) = delete;
  CRawImageRep& operator=(const CRawImageRep&) = delete;

  virtual bool IsMonochrome() const;
  // Readout zone boundaries in sensor columns and rows; columns and rows hold
  // at least 3 entries. Mode 0: outer boundaries, mode 1: all of them.
  virtual bool GetSegments(u32 mode, u32& columnCount, u32 columns[], u32& rowCount, u32 rows[]) const;
  // Row-major 3 x 3, multiplied on the right by the correction when one is set.
  virtual std::vector<float> GetColorMatrix() const;
  virtual f32 GetGain() const = 0;
  // Key of the sensor's tables in the colour-profile files.
  virtual u32 GetSensorProfileKey() const = 0;

  // Sensor frame and its active area.
  u32 GetWidth() const;
  u32 GetHeight() const;
  u32 GetActiveLeft() const;
  u32 GetActiveTop() const;
  u32 GetActiveWidth() const;
  u32 GetActiveHeight() const;

  // false (and out = 0) when the capture has no black level.
  bool GetBlackLevel(u32& out) const;
  // The frame gain is 2 to this power.
  u32 GetGainExponent() const;
  u32 GetBlackClampFactor() const;
  f32 GetBaseGain() const;
  void GetColorBalance(float out[3]) const;

  // Black tables: i16 values, two per sensor row (one per row when the count
  // is 0 and the kind is not 2) and two per sensor column; line-gain table:
  // one i16 per sensor row. A table is returned only when it covers every
  // row (column) of the frame and its active area; byteLength tells readers
  // that index further how much is there. Null (and all outputs 0) when there
  // is no table, no black level, or the table is too short.
  const u8* GetRowBlackTable(u32& black, u32& count, u32& kind) const;
  const u8* GetRowBlackTable(u32& black, u32& count, u32& kind, u32& byteLength) const;
  const u8* GetColumnBlackTable(u32& black, u32& count, u32& kind) const;
  const u8* GetColumnBlackTable(u32& black, u32& count, u32& kind, u32& byteLength) const;
  const u8* GetLineGainTable() const;
  const u8* GetLineGainTable(u32& byteLength) const;

  // "unknown" when the capture names no lens.
  std::string GetLensName() const;
  void GetFNumber(double& out) const;
  void GetFocalLength(double& out) const;

  // mode 1 stores the 22 words; their first 9 are a row-major float matrix.
  void SetCorrection(u8 mode, const u32 words[kCorrectionWords]);
  // Readout zones to stitch; no sensor of the kit reports any. The count is
  // set only by a caller that knows the sensor's readout (tests do).
  int GetZoneCount() const { return zoneCount_; }
  void SetZoneCount(int count) { zoneCount_ = count; }

  const TagMap& GetTags() const { return tags_; }
  // A block of the tag map (for example the calibration blob); the bytes
  // belong to the image object.
  TagBlock GetBlock(u32 tag) const { return FindBlock(tags_, tag); }

 protected:
  u32 ValueOr(u32 tag, u32 fallback) const;
  // m x correction when a correction is set.
  std::vector<float> ApplyCorrection(std::vector<float> m) const;
  f32 StandardGain() const;

 private:
  // Rows (columns) a table must cover: the frame and its active area.
  u64 CoveredRows() const;
  u64 CoveredColumns() const;

  TagMap tags_;
  u8 hasCorrection_ = 0;
  std::vector<u32> correction_;
  int zoneCount_ = 0;
};

// Sensor type 25.
class CIMX161ImageRep : public CRawImageRep {
 public:
  using CRawImageRep::CRawImageRep;
  f32 GetGain() const override;
  u32 GetSensorProfileKey() const override;
};

// Sensor type 27 and the family of four-zone sensors derived from it: a
// fixed colour matrix and the same zone layout.
class CIMX211ImageRep : public CRawImageRep {
 public:
  using CRawImageRep::CRawImageRep;
  bool GetSegments(u32 mode, u32& columnCount, u32 columns[], u32& rowCount, u32 rows[]) const override;
  std::vector<float> GetColorMatrix() const override;
  f32 GetGain() const override;
  u32 GetSensorProfileKey() const override;
};

// Sensor type 28.
class CIMX211BQEImageRep : public CIMX211ImageRep {
 public:
  using CIMX211ImageRep::CIMX211ImageRep;
  u32 GetSensorProfileKey() const override;
};

// Sensor type 29, monochrome.
class CIMX211ALEImageRep : public CIMX211ImageRep {
 public:
  using CIMX211ImageRep::CIMX211ImageRep;
  bool IsMonochrome() const override;
  u32 GetSensorProfileKey() const override;
};

// Sensor type 30.
class CIMX461AQRImageRep : public CIMX211ImageRep {
 public:
  using CIMX211ImageRep::CIMX211ImageRep;
  u32 GetSensorProfileKey() const override;
};

// Sensor type 31.
class CIMX411AQRImageRep : public CIMX461AQRImageRep {
 public:
  using CIMX461AQRImageRep::CIMX461AQRImageRep;
  u32 GetSensorProfileKey() const override;
};

// Sensor type 32, monochrome.
class CIMX411ALRImageRep : public CIMX411AQRImageRep {
 public:
  using CIMX411AQRImageRep::CIMX411AQRImageRep;
  bool IsMonochrome() const override;
  u32 GetSensorProfileKey() const override;
};

// Sensor type 33, monochrome.
class CIMX461ALRImageRep : public CIMX461AQRImageRep {
 public:
  using CIMX461AQRImageRep::CIMX461AQRImageRep;
  bool IsMonochrome() const override;
  u32 GetSensorProfileKey() const override;
};

// Sensor type 34.
class CIMX661AAQRImageRep : public CIMX461AQRImageRep {
 public:
  using CIMX461AQRImageRep::CIMX461AQRImageRep;
  u32 GetSensorProfileKey() const override;
};

// Sensor type 35, monochrome.
class CIMX661AAMRImageRep : public CIMX461AQRImageRep {
 public:
  using CIMX461AQRImageRep::CIMX461AQRImageRep;
  bool IsMonochrome() const override;
  u32 GetSensorProfileKey() const override;
};

// The representation of the sensor type under tag 259, or empty when the map
// has none or names a sensor the kit does not know.
std::shared_ptr<CRawImageRep> CreateRawImageRep(const TagMap& tags);

}  // namespace Vm::IC
