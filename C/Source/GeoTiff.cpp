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

// Every element count and index of the key directory and its parameter
// blocks is a 16-bit number, and libtiff reads the three variable fields
// back with 16-bit counts.
constexpr u64 kMaxElements = 65535;

struct KeyEntry {
  u16 id, location, count, valueOffset;
  const u16* shorts = nullptr;  // the values of a key stored in the directory itself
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
  std::vector<f64> doubles;
  std::string ascii;
  bool ok = true;
  auto report = [](const char* message) { std::fputs(message, stdout); };
  // Prints why an entry is refused; the entry is then skipped.
  auto refuse = [&](const char* message) {
    report(message);
    return false;
  };
  auto refuseKey = [](const char* message, u32 id) {
    std::printf(message, id);
    return false;
  };

  for (const GeoTiffEntry& e : entries) {
    if (!e.data && e.count != 0) {
      report(kGeoNullData);
      continue;
    }
    switch (e.tag) {
      case kGeoPixelScale: {
        bool valid = true;
        if (e.count != 3) valid = refuse(kGeoPixelScaleCount);
        if (e.valueType != kDoubleValue) valid = refuse(kGeoPixelScaleType);
        if (valid) ok = ok && TIFFSetField(tiff_, kGeoPixelScale, 3, e.data) == 1;
        break;
      }
      case kGeoTiePoints: {
        bool valid = true;
        if (e.count % 6 != 0) valid = refuse(kGeoTiePointsCount);
        // Two tie points are refused, and so are none: libtiff would refuse
        // an empty field and with it the whole file.
        if (e.count == 12 || e.count == 0) valid = refuse(kGeoTiePointsNumber);
        if (e.count > kMaxElements) valid = refuse(kGeoTiePointsRange);
        if (e.valueType != kDoubleValue) valid = refuse(kGeoTiePointsType);
        if (valid) ok = ok && TIFFSetField(tiff_, kGeoTiePoints, e.count, e.data) == 1;
        break;
      }
      case kGeoTransformationMatrix: {
        bool valid = true;
        if (e.count != 16) valid = refuse(kGeoMatrixCount);
        if (e.valueType != kDoubleValue) valid = refuse(kGeoMatrixType);
        if (valid) ok = ok && TIFFSetField(tiff_, kGeoTransformationMatrix, 16, e.data) == 1;
        break;
      }
      default: {
        // A GeoKey: its id, count and index must fit the directory's 16-bit
        // elements, and one id is listed once (readers look keys up by id).
        if (e.tag > kMaxElements) {
          refuseKey(kGeoKeyIdRange, e.tag);
          break;
        }
        const u16 id = static_cast<u16>(e.tag);
        if (e.valueType > kAsciiValue) break;  // no key entry for an unknown value type
        if (!keys.empty() && keys.back().id == id) {
          refuseKey(kGeoKeyDuplicate, id);
          break;
        }
        if (e.valueType == kShortValue && e.count == 0) {
          u16 v;
          std::memcpy(&v, e.inlineValue, 2);
          keys.push_back({id, 0, 1, v});
        } else if (e.valueType == kShortValue) {
          // Placed behind the keys once their number is known.
          if (e.count > kMaxElements) {
            refuseKey(kGeoKeyRange, id);
            break;
          }
          keys.push_back({id, static_cast<u16>(kGeoKeyDirectory), static_cast<u16>(e.count), 0,
                          static_cast<const u16*>(e.data)});
        } else if (e.valueType == kDoubleValue) {
          if (u64{doubles.size()} + e.count > kMaxElements) {
            refuseKey(kGeoKeyRange, id);
            break;
          }
          keys.push_back({id, static_cast<u16>(kGeoDoubleParams), static_cast<u16>(e.count),
                          static_cast<u16>(doubles.size())});
          const f64* v = static_cast<const f64*>(e.data);
          if (e.count) doubles.insert(doubles.end(), v, v + e.count);
        } else {
          const char* text = static_cast<const char*>(e.data);
          const u32 length = (e.count != 0 && text[e.count - 1] == '\0') ? e.count - 1 : e.count;
          // '|' ends a text in the block and NUL ends the block.
          if (length != 0 && (std::memchr(text, '|', length) || std::memchr(text, '\0', length))) {
            refuseKey(kGeoKeyAscii, id);
            break;
          }
          if (u64{ascii.size()} + length + 1 > kMaxElements) {
            refuseKey(kGeoKeyRange, id);
            break;
          }
          keys.push_back({id, static_cast<u16>(kGeoAsciiParams), static_cast<u16>(length + 1),
                          static_cast<u16>(ascii.size())});
          if (length) ascii.append(text, length);
          ascii += '|';
        }
        break;
      }
    }
  }

  // Header {version 1, revision 1.0, key count}, the keys, then the SHORT
  // values, which the keys index from the start of the whole array. A key
  // whose values would run the array past 65535 elements is refused; dropping it
  // only moves the values of the others nearer.
  std::vector<u8> refused(keys.size(), 0);
  u64 end = 4 + 4 * u64{keys.size()};
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].location != kGeoKeyDirectory) continue;
    if (end + keys[k].count > kMaxElements) {
      refuseKey(kGeoKeyRange, keys[k].id);
      refused[k] = 1;
    } else {
      end += keys[k].count;
    }
  }
  // Keys beyond what the header can count go as well.
  std::vector<KeyEntry> kept;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (refused[k]) continue;
    if (4 + 4 * u64{kept.size() + 1} > kMaxElements) {
      refuseKey(kGeoKeyRange, keys[k].id);
      continue;
    }
    kept.push_back(keys[k]);
  }

  if (!doubles.empty())
    ok = ok && TIFFSetField(tiff_, kGeoDoubleParams, static_cast<u32>(doubles.size()), doubles.data()) == 1;
  if (!ascii.empty()) ok = ok && TIFFSetField(tiff_, kGeoAsciiParams, ascii.c_str()) == 1;

  std::vector<u16> directory = {1, 1, 0, static_cast<u16>(kept.size())};
  std::vector<u16> shorts;
  const size_t valuesStart = 4 + 4 * kept.size();
  for (const KeyEntry& k : kept) {
    u16 valueOffset = k.valueOffset;
    if (k.location == kGeoKeyDirectory) {
      valueOffset = static_cast<u16>(valuesStart + shorts.size());
      shorts.insert(shorts.end(), k.shorts, k.shorts + k.count);
    }
    directory.insert(directory.end(), {k.id, k.location, k.count, valueOffset});
  }
  directory.insert(directory.end(), shorts.begin(), shorts.end());
  ok = ok && TIFFSetField(tiff_, kGeoKeyDirectory, static_cast<u32>(directory.size()), directory.data()) == 1;
  return ok;
}

}  // namespace Vm::LumetraC
