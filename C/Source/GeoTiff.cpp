// GeoTIFF fields of the TIFF writer: their registration with libtiff and the
// packing of the caller's entries into the model fields and the GeoKey
// directory with its double and ASCII parameter blocks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "C/Source/CTiffWriter.h"
#include "C/Source/TiffWriterTexts.h"
#include "foundation/Platform.h"

namespace Vm::LumetraC {

namespace {

constexpr u32 kGeoPixelScale = 33550;
constexpr u32 kGeoTiePoints = 33922;
constexpr u32 kGeoTransformationMatrix = 34264;
constexpr u32 kGeoKeyDirectory = 34735;
constexpr u32 kGeoDoubleParams = 34736;
constexpr u32 kGeoAsciiParams = 34737;

constexpr u32 kShortValue = 0;
constexpr u32 kDoubleValue = 1;
constexpr u32 kAsciiValue = 2;

// libtiff's field table takes writable names.
char kNamePixelScale[] = "GeoPixelScale";
char kNameMatrix[] = "GeoTransformationMatrix";
char kNameTiePoints[] = "GeoTiePoints";
char kNameKeyDirectory[] = "GeoKeyDirectory";
char kNameDoubleParams[] = "GeoDoubleParams";
char kNameAsciiParams[] = "GeoASCIIParams";

const TIFFFieldInfo kGeoTiffFields[] = {
    {kGeoPixelScale, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kNamePixelScale},
    {kGeoTransformationMatrix, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kNameMatrix},
    {kGeoTiePoints, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kNameTiePoints},
    {kGeoKeyDirectory, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_SHORT, FIELD_CUSTOM, 1, 1, kNameKeyDirectory},
    {kGeoDoubleParams, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1, kNameDoubleParams},
    {kGeoAsciiParams, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kNameAsciiParams},
};

TIFFExtendProc g_previousExtender = nullptr;
IC::OnceFlag g_extenderInstalled;

struct KeyEntry {
  u16 id, location, count, valueOffset;
};

}  // namespace

void GeoTiffTagExtender(TIFF* tiff) {
  TIFFMergeFieldInfo(tiff, kGeoTiffFields, static_cast<u32>(std::size(kGeoTiffFields)));
  if (g_previousExtender) g_previousExtender(tiff);
}

void InstallGeoTiffTagExtender() {
  IC::CallOnce(g_extenderInstalled, [] { g_previousExtender = TIFFSetTagExtender(GeoTiffTagExtender); });
}

bool CTiffWriter::WriteGeoTiffTags(std::vector<GeoTiffEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const GeoTiffEntry& a, const GeoTiffEntry& b) {
    return static_cast<i32>(a.tag) < static_cast<i32>(b.tag);
  });

  std::vector<KeyEntry> keys;
  std::vector<u16> shorts;
  std::vector<f64> doubles;
  std::string ascii;
  auto report = [](const char* message) { std::fputs(message, stdout); };
  // Prints why an entry is refused; the entry is then skipped.
  auto refuse = [&](const char* message) {
    report(message);
    return false;
  };

  for (const GeoTiffEntry& e : entries) {
    if (!e.data && e.count != 0) {
      report(kGeoNullData);
      continue;
    }
    switch (e.tag) {
      case kGeoPixelScale: {
        bool ok = true;
        if (e.count != 3) ok = refuse(kGeoPixelScaleCount);
        if (e.valueType != kDoubleValue) ok = refuse(kGeoPixelScaleType);
        if (ok) TIFFSetField(tiff_, kGeoPixelScale, 3, e.data);
        break;
      }
      case kGeoTiePoints: {
        bool ok = true;
        if (e.count % 6 != 0) ok = refuse(kGeoTiePointsCount);
        if (e.count == 12) ok = refuse(kGeoTiePointsTwo);
        if (e.valueType != kDoubleValue) ok = refuse(kGeoTiePointsType);
        if (ok) TIFFSetField(tiff_, kGeoTiePoints, e.count, e.data);
        break;
      }
      case kGeoTransformationMatrix: {
        bool ok = true;
        if (e.count != 16) ok = refuse(kGeoMatrixCount);
        if (e.valueType != kDoubleValue) ok = refuse(kGeoMatrixType);
        if (ok) TIFFSetField(tiff_, kGeoTransformationMatrix, 16, e.data);
        break;
      }
      default: {
        // A GeoKey; entry elements are 16 bits wide and keep the low bits.
        const u16 id = static_cast<u16>(e.tag);
        if (e.valueType == kShortValue && e.count == 0) {
          u16 v;
          std::memcpy(&v, e.inlineValue, 2);
          keys.push_back({id, 0, 1, v});
        } else if (e.valueType == kShortValue) {
          keys.push_back({id, static_cast<u16>(kGeoKeyDirectory), static_cast<u16>(e.count),
                          static_cast<u16>(shorts.size())});
          const u16* v = static_cast<const u16*>(e.data);
          shorts.insert(shorts.end(), v, v + e.count);
        } else if (e.valueType == kDoubleValue) {
          keys.push_back({id, static_cast<u16>(kGeoDoubleParams), static_cast<u16>(e.count),
                          static_cast<u16>(doubles.size())});
          const f64* v = static_cast<const f64*>(e.data);
          if (e.count) doubles.insert(doubles.end(), v, v + e.count);
        } else if (e.valueType == kAsciiValue) {
          const char* text = static_cast<const char*>(e.data);
          const u32 length = (e.count != 0 && text[e.count - 1] == '\0') ? e.count - 1 : e.count;
          keys.push_back({id, static_cast<u16>(kGeoAsciiParams), static_cast<u16>(length + 1),
                          static_cast<u16>(ascii.size())});
          if (length) ascii.append(text, length);
          ascii += '|';
        }
        break;
      }
    }
  }

  if (!doubles.empty()) TIFFSetField(tiff_, kGeoDoubleParams, static_cast<u32>(doubles.size()), doubles.data());
  if (!ascii.empty()) TIFFSetField(tiff_, kGeoAsciiParams, ascii.c_str());

  // Header {version 1, revision 1.0, key count}, the keys, then the SHORT
  // values, which the keys index from the start of the whole array.
  std::vector<u16> directory = {1, 1, 0, static_cast<u16>(keys.size())};
  const u16 valuesStart = static_cast<u16>(4 + 4 * keys.size());
  for (const KeyEntry& k : keys) {
    const bool inDirectory = k.location == kGeoKeyDirectory;
    directory.insert(directory.end(), {k.id, k.location, k.count,
                                       static_cast<u16>(inDirectory ? k.valueOffset + valuesStart : k.valueOffset)});
  }
  directory.insert(directory.end(), shorts.begin(), shorts.end());
  TIFFSetField(tiff_, kGeoKeyDirectory, static_cast<u32>(directory.size()), directory.data());
  return true;
}

}  // namespace Vm::LumetraC
