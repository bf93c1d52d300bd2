#include "capture/CaptureTagMap.h"

#include <bit>

#include "capture/CaptureTags.h"

namespace Vm::IC {

void CollectCaptureTags(const CaptureFile& file, const BlackClampTableRef& blackClamp, std::vector<u8>& blob,
                        u32 blobCapacity, TagMap& tags) {
  tags.clear();
  const CaptureInfo& info = file.Info();
  // Only what the file holds enters the map: for an absent tag the sensor
  // representation's default applies, not the reader's placeholder.
  const bool exif = file.Kind() == kCaptureKindExif;
  auto held = [&](u32 tag) { return file.HasCaptureTag(static_cast<u16>(tag)); };
  auto heldExif = [&](u16 tag) { return exif && file.GetTiffTagInfo(tag, nullptr, nullptr, nullptr) != 0; };
  auto value = [&](u32 tag, u32 v) { tags[tag] = TagValue{TagValue::kValue, v, nullptr}; };
  auto block = [&](u32 tag, const void* data, u32 length) {
    tags[tag] = TagValue{TagValue::kBlock, length, static_cast<u8*>(const_cast<void*>(data))};
  };
  struct ValueTag {
    u32 tag;
    u16 exifTag;  // the Exif value that stands in for it, 0 = none
    u32 value;
  };
  const u32 aperture = std::bit_cast<u32>(info.apertureValue);
  const ValueTag values[] = {
      {CaptureTag::SensorType, 0, info.sensorType},
      {CaptureTag::Iso, TiffTag::IsoSpeedRatings, info.iso},
      {CaptureTag::ApertureValue, TiffTag::ApertureValue, aperture},
      {CaptureTag::GainExponent, 0, info.gainExponent},
      {CaptureTag::BaseGain, 0, info.baseGain},
      {CaptureTag::GainFactor, 0, std::bit_cast<u32>(info.gainFactor)},
      {CaptureTag::BlackClampFactor, 0, info.blackClampFactor},
      {CaptureTag::Orientation, 0, static_cast<u32>(info.rotation)},
      {CaptureTag::Tag553, 0, info.tag553},
      {CaptureTag::RawFormatCode, TiffTag::CompressedBitsPerPixel, info.rawFormatCode},
      {CaptureTag::RowBlackCount, 0, info.rowBlackCount},
      {CaptureTag::ColumnBlackCount, 0, info.columnBlackCount},
      {CaptureTag::BlackLevel, 0, info.blackLevel},
      {CaptureTag::FullWidth, 0, info.fullWidth},
      {CaptureTag::FullHeight, 0, info.fullHeight},
      {CaptureTag::ActiveWidth, TiffTag::PixelXDimension, info.activeWidth},
      {CaptureTag::ActiveHeight, TiffTag::PixelYDimension, info.activeHeight},
      {CaptureTag::ActiveLeft, 0, info.activeLeft},
      {CaptureTag::ActiveTop, 0, info.activeTop},
  };
  for (const ValueTag& v : values) {
    // An Exif aperture the reader could not take leaves its all-bits mark.
    const bool fromExif = v.exifTag && heldExif(v.exifTag) &&
                          !(v.tag == CaptureTag::ApertureValue && aperture == 0xFFFFFFFFu);
    if (held(v.tag) || fromExif) value(v.tag, v.value);
  }
  if (held(CaptureTag::ColorBalance)) block(CaptureTag::ColorBalance, info.colorBalance, sizeof info.colorBalance);
  if (held(CaptureTag::ColorMatrix)) block(CaptureTag::ColorMatrix, info.colorMatrix, sizeof info.colorMatrix);
  if (held(CaptureTag::LensName)) block(CaptureTag::LensName, info.lensName, sizeof info.lensName);

  // The row table fills full height x 4 bytes at the start of the black-clamp
  // table and the column table full width x 4 bytes right behind it; a table
  // too short for them gives no block.
  const BlackClampLayout& layout =
      kBlackClampLayouts[blackClamp.layout <= kBlackClampLayoutCount ? blackClamp.layout : 0];
  const u64 rowBytes = u64{info.fullHeight} * 4;
  const u64 columnBytes = u64{info.fullWidth} * 4;
  const u8* table = static_cast<const u8*>(blackClamp.data);
  if (layout.rowTag && table && rowBytes <= blackClamp.bytes) {
    block(layout.rowTag, table, static_cast<u32>(rowBytes));
    if (layout.columnTag && rowBytes + columnBytes <= blackClamp.bytes)
      block(layout.columnTag, table + rowBytes, static_cast<u32>(columnBytes));
  }

  const u32 blobSize = info.calibrationSize;
  const bool capture = file.Kind() == kCaptureKindCapture || file.Kind() == kCaptureKindExif;
  if (capture && blobSize != 0 && blobSize <= blobCapacity) {
    blob.resize(blobSize);
    if (file.ReadCalibrationData(blob.data())) block(CaptureTag::CalibrationBlob, blob.data(), blobSize);
  }
}

}  // namespace Vm::IC
