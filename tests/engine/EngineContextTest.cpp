#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/EngineContext.h"
#include "engine/ops/ColorManagement.h"
#include "engine/SensorProfileFolder.h"
#include "foundation/ColorSpace.h"
#include "support/ProcessMemory.h"
#include "support/SensorProfileWriter.h"
#include "support/TagMapBuilder.h"
#include "support/TempFiles.h"

namespace Vm::IC {
namespace {

namespace fs = std::filesystem;
using lumetra::test::IdentityProfileEntry;
using lumetra::test::WriteSensorProfile;
using lumetra::test::ResidentBytes;

constexpr u64 kMiB = 1 << 20;
// Small blocks for the tests that look at the profiles only.
constexpr EngineMemorySizes kSmallBlocks{96 * kMiB, 1 * kMiB};
const std::string kMemoryLine = "Set Size Of Quor Processing Memory: 3758096384\n";

// A fresh profile folder made the process-wide one while in scope.
class ProfileFolder {
 public:
  explicit ProfileFolder(const std::string& name) : path_(lumetra::test::TempDir() / name) {
    fs::remove_all(path_);
    fs::create_directories(path_);
    SetSensorProfileFolder(path_.string());
  }
  ~ProfileFolder() { SetSensorProfileFolder(kDefaultSensorProfileFolder); }
  const fs::path& path() const { return path_; }
  std::vector<u8> Write(const std::string& name, const std::vector<u8>& bytes) const {
    std::FILE* f = std::fopen((path_ / (name + ".tab")).c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return bytes;
  }

 private:
  fs::path path_;
};

std::vector<u8> ProfileFile(u32 key) { return WriteSensorProfile(2, {IdentityProfileEntry(key, 2)}); }

constexpr u32 kKey25 = 0xBCCB27B4, kKey27 = 0x3A38376F, kKey28 = 0xD2134D54, kKey30 = 0xADA5FE0E;

TEST(EngineContext, PacksTheProfileFilesThatOpenBackToBack) {
  struct File {
    const char* name;
    std::vector<u8> bytes;
  };
  struct Expected {
    u32 key;
    u64 tableOffset;  // in the profile buffer
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<Expected> entries;
    std::string output;  // after the memory line
  };
  const u64 fileSize = ProfileFile(kKey25).size();  // 28 + 27 x 6
  const std::vector<u8> illegal(27, 0);
  const std::vector<Case> cases = {
      {"no files", {}, {}, ""},
      {"only 27", {{"SensorID27_VelmoraPhotoRGB", ProfileFile(kKey27)}}, {{kKey27, 28}}, ""},
      {"25 and 28, 27 missing",
       {{"SensorID28_VelmoraPhotoRGB", ProfileFile(kKey28)}, {"SensorID25_VelmoraPhotoRGB", ProfileFile(kKey25)}},
       {{kKey25, 28}, {kKey28, fileSize + 28}},
       ""},
      // 30 and 34 share a key: 34 is read last and wins.
      {"30 and 34",
       {{"SensorID34_VelmoraPhotoRGB", ProfileFile(kKey30)}, {"SensorID30_VelmoraPhotoRGB", ProfileFile(kKey30)}},
       {{kKey30, fileSize + 28}},
       ""},
      // A malformed file still takes its place in the buffer; the next file
      // follows it at an odd offset.
      {"a 27-byte file before 27",
       {{"SensorID25_VelmoraPhotoRGB", illegal}, {"SensorID27_VelmoraPhotoRGB", ProfileFile(kKey27)}},
       {{kKey27, 27 + 28}},
       "Illegal color profile buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProfileFolder folder("profiles");
    std::map<std::string, std::vector<u8>> written;
    for (const File& f : c.files) written[f.name] = folder.Write(f.name, f.bytes);
    // A folder under a profile's name is no file; a pipe is none either, and
    // opening it to read would wait for a writer that never comes.
    if (!written.count("SensorID31_VelmoraPhotoRGB"))
      fs::create_directory(folder.path() / "SensorID31_VelmoraPhotoRGB.tab");
    if (!written.count("SensorID29_VelmoraPhotoRGB")) {
      ASSERT_EQ(mkfifo((folder.path() / "SensorID29_VelmoraPhotoRGB.tab").c_str(), 0600), 0);
    }

    testing::internal::CaptureStdout();
    EngineContext context(3, EngineContext::kDefaultMemorySize, kSmallBlocks);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kMemoryLine + c.output);

    std::vector<u8> packed;
    for (const std::string& name : SensorProfileNames()) {
      if (written.count(name)) packed.insert(packed.end(), written[name].begin(), written[name].end());
    }
    EXPECT_EQ(context.GetProfileBuffer(), packed);
    const CProcessingEngine& engine = context.GetEngine();
    EXPECT_EQ(engine.GetSensorProfiles().size(), c.entries.size());
    for (const Expected& e : c.entries) {
      const ColorProfileEntry* entry = engine.FindSensorProfile(e.key);
      ASSERT_NE(entry, nullptr) << std::hex << e.key;
      EXPECT_EQ(entry->table, context.GetProfileBuffer().data() + e.tableOffset);
      EXPECT_EQ(entry->maxR, 2u);
    }
    // The table is copied out wherever it sits in the buffer.
    if (engine.FindSensorProfile(kKey27)) {
      lumetra::test::TagMapBuilder tags;
      tags.value(259, 27);
      context.GetEngine().SetAttachedSensor(CreateRawImageRep(tags.map()), 1);
      CProcessingSettings settings;
      context.GetEngine().PrepareSettings(settings, 0);
      ASSERT_NE(settings.colorTable.table, nullptr);
      EXPECT_EQ(settings.colorTable.byteSize, 27u * 6);
    }
  }
}

TEST(EngineContext, OwnsTheBlocksTheEngineAndTheRowCache) {
  ProfileFolder folder("full-set");
  lumetra::test::WriteSensorProfileSet(folder.path());
  testing::internal::CaptureStdout();
  EngineContext context(5, 1234, kSmallBlocks);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Set Size Of Quor Processing Memory: 1234\n");

  EXPECT_EQ(context.GetThreadCount(), 5u);
  EXPECT_EQ(context.GetBlock1Size(), 96 * kMiB);
  EXPECT_EQ(context.GetBlock2Size(), 1 * kMiB);
  EXPECT_EQ(context.GetEngine().GetColorTransformCache().GetBase(), context.GetBlock1());
  EXPECT_EQ(context.GetEngine().GetProcessingMemory(), context.GetBlock1() + 80 * kMiB);
  EXPECT_EQ(context.GetEngine().GetRowCache(), &context.GetRowCache());
  EXPECT_EQ(context.GetRowCache().GetBase(), context.GetBlock2());
  EXPECT_EQ(context.GetRowCache().GetCapacity(), 1 * kMiB);
  EXPECT_EQ(context.GetStyleIds(), context.GetEngine().GetStyleIds());
  EXPECT_EQ(context.GetStyleNames(), context.GetEngine().GetStyleNames());
  EXPECT_EQ(context.GetStyleIds().size(), 7u);
  EXPECT_EQ(context.GetProfileNames(),
            (std::vector<std::string>{"SensorID25_VelmoraPhotoRGB", "SensorID27_VelmoraPhotoRGB",
                                      "SensorID28_VelmoraPhotoRGB", "SensorID29_VelmoraPhotoRGB",
                                      "SensorID30_VelmoraPhotoRGB", "SensorID31_VelmoraPhotoRGB",
                                      "SensorID34_VelmoraPhotoRGB"}));

  // The project's own profile set: one table for every sensor-profile key
  // that the sensor types use.
  std::map<u32, u32> keys;
  for (u32 type = 25; type <= 35; ++type) {
    lumetra::test::TagMapBuilder b;
    b.value(259, type);
    if (auto rep = CreateRawImageRep(b.map())) keys[rep->GetSensorProfileKey()] = type;
  }
  ASSERT_EQ(keys.size(), 6u);
  EXPECT_EQ(context.GetEngine().GetSensorProfiles().size(), keys.size());
  for (const auto& [key, type] : keys) {
    const ColorProfileEntry* entry = context.GetEngine().FindSensorProfile(key);
    ASSERT_NE(entry, nullptr) << type;
    EXPECT_EQ(entry->byteSize, 17u * 17 * 17 * 6);
  }
}


TEST(EngineContext, FullSizeBlocksCostOnlyTheMemoryThatIsTouched) {
  ProfileFolder folder("resident");
  lumetra::test::WriteSensorProfileSet(folder.path());
  // Run on its own (as ctest runs each test) the whole process stays under
  // 150 MB; what creating the context adds is measured, so that the memory
  // earlier tests of the same process left behind does not count.
  const u64 before = ResidentBytes();
  testing::internal::CaptureStdout();
  EngineContext context(2, EngineContext::kDefaultMemorySize);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(context.GetBlock1Size(), 0xE0000000u);
  EXPECT_EQ(context.GetBlock2Size(), 0x10000000u);
  EXPECT_EQ(context.GetEngine().GetProcessingMemorySize(), 0xE0000000ull - 80 * kMiB);
  EXPECT_EQ(context.GetEngine().GetSensorProfiles().size(), 6u);
  const u64 resident = ResidentBytes();
  RecordProperty("resident_kib", std::to_string(resident / 1024));
  ASSERT_GE(resident, before);
  EXPECT_LT(resident - before, 150 * kMiB) << resident / kMiB << " MiB resident, " << before / kMiB << " before";
  // The last bytes of both blocks are there to be used; each touch costs at
  // most the one huge page that holds it.
  context.GetBlock1()[context.GetBlock1Size() - 1] = 1;
  context.GetBlock2()[context.GetBlock2Size() - 1] = 1;
  EXPECT_LT(ResidentBytes(), resident + 2 * kHugePageSize + 1 * kMiB);
}

#ifdef LUMETRA_SENSOR_PROFILE_DIR
TEST(EngineContext, TheBuildPutsTheKitsProfilesBesideTheConverter) {
  const fs::path dir = LUMETRA_SENSOR_PROFILE_DIR;
  for (const std::string& name : SensorProfileNames())
    EXPECT_TRUE(fs::is_regular_file(dir / (name + ".tab"))) << name;
  SetSensorProfileFolder(dir.string() + "/");
  testing::internal::CaptureStdout();
  EngineContext context(1, EngineContext::kDefaultMemorySize, kSmallBlocks);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kMemoryLine);
  SetSensorProfileFolder(kDefaultSensorProfileFolder);

  constexpr u32 kGridMax = 32;
  const CProcessingEngine& engine = context.GetEngine();
  EXPECT_EQ(engine.GetSensorProfiles().size(), 6u);
  for (u32 type = 25; type <= 35; ++type) {
    lumetra::test::TagMapBuilder b;
    b.value(259, type);
    const std::shared_ptr<CRawImageRep> rep = CreateRawImageRep(b.map());
    if (!rep) continue;
    const ColorProfileEntry* entry = engine.FindSensorProfile(rep->GetSensorProfileKey());
    ASSERT_NE(entry, nullptr) << type;
    EXPECT_EQ(entry->maxR, kGridMax);
    EXPECT_EQ(entry->maxG, kGridMax);
    EXPECT_EQ(entry->maxB, kGridMax);
    ASSERT_EQ(entry->byteSize, 33u * 33 * 33 * 6);
  }

  // Every node holds its own colour in the ProPhoto curve: decoded with it
  // and encoded again with the colour pipeline's encoding, each channel gives
  // back the node's input. Red runs slowest, blue fastest.
  const ColorProfileEntry* entry = engine.FindSensorProfile(kKey27);
  ASSERT_NE(entry, nullptr);
  const u32 n = kGridMax + 1;
  for (u32 r = 0; r < n; r += 4) {
    for (u32 g = 0; g < n; ++g) {
      for (u32 bl = 0; bl < n; ++bl) {
        u16 node[3];
        std::memcpy(node, entry->table + ((u64{r} * n + g) * n + bl) * 6, 6);
        const u32 inputs[3] = {r, g, bl};
        f32 row[12] = {};  // four triplets: the curve's vector form works in fours
        for (int c = 0; c < 3; ++c) row[c] = ProPhotoDecode(node[c] / 65535.0f);
        kEncodingCurve(4, row);
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(row[c] * 65535.0f, inputs[c] * 65535.0f / kGridMax, 2.0f) << r << " " << g << " " << bl;
      }
    }
  }
}
#endif

TEST(EngineContextDeathTest, WritingPastABlockFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ProfileFolder folder("guard");
  testing::internal::CaptureStdout();
  EngineContext context(1, EngineContext::kDefaultMemorySize, kSmallBlocks);
  testing::internal::GetCapturedStdout();
  volatile u8* end1 = context.GetBlock1() + context.GetBlock1Size();
  volatile u8* end2 = context.GetBlock2() + context.GetBlock2Size();
  EXPECT_DEATH(*end1 = 1, "");
  EXPECT_DEATH(*end2 = 1, "");
}

}  // namespace
}  // namespace Vm::IC
