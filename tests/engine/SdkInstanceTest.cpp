/*
 * Checks how an SdkInstance comes by its engine context through GetEngineContext: built once when
 * several threads ask at the same time, with fixed block sizes, and tried again after a failed
 * allocation. The captured standard output serves as the witness, since the memory line is printed
 * once for each attempt. ProfileSet comes first in the concurrent test because the context has to
 * find its six sensor profiles in the process-wide folder.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/SdkInstance.h"
#include "engine/SensorProfileFolder.h"
#include "foundation/OsThread.h"
#include "support/SensorProfileWriter.h"
#include "support/TempFiles.h"

namespace Vm::IC {
namespace {

constexpr u64 kMiB = 1 << 20;
// The number is 3.5 GiB in bytes, 0xE0000000, the size the first test expects of block 1.
const std::string kMemoryLine = "Set Size Of Quor Processing Memory: 3758096384\n";

// The full profile set in a fresh folder, made the process-wide one while in scope.
class ProfileSet {
 public:
  ProfileSet() : path_(lumetra::test::TempDir() / "instance-profiles") {
    // Files left by an earlier run would otherwise still lie in the folder beside the new set.
    std::filesystem::remove_all(path_);
    lumetra::test::WriteSensorProfileSet(path_);
    SetSensorProfileFolder(path_.string());
  }
  ~ProfileSet() { SetSensorProfileFolder(kDefaultSensorProfileFolder); }

 private:
  std::filesystem::path path_;
};

TEST(SdkInstance, CreatesTheEngineContextOnceWithThePoolsThreadCount) {
  ProfileSet profiles;
  SdkInstance sdk(2);  // the real block sizes
  EXPECT_EQ(sdk.GetPool().GetThreadName(0), "GenericThreadPool0");

  // Capturing starts before the callers do, so a second creation by one of them would add a second
  // memory line and fail the comparison.
  testing::internal::CaptureStdout();
  std::vector<EngineContext*> seen(4, nullptr);
  std::vector<std::thread> callers;
  // Each thread writes its own element of a vector already at full size, so the results need no
  // lock; they are read only after the joins.
  for (size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = GetEngineContext(sdk); });
  for (std::thread& t : callers) t.join();
  EngineContext* again = GetEngineContext(sdk);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kMemoryLine);

  ASSERT_NE(again, nullptr);
  for (EngineContext* c : seen) EXPECT_EQ(c, again);
  EXPECT_EQ(again->GetThreadCount(), 2u);
  EXPECT_EQ(again->GetBlock1Size(), 0xE0000000u);
  EXPECT_EQ(again->GetBlock2Size(), 0x10000000u);
  EXPECT_EQ(again->GetEngine().GetProcessingMemorySize(), 0xE0000000ull - 80 * kMiB);
  EXPECT_EQ(again->GetEngine().GetSensorProfiles().size(), 6u);
}

TEST(SdkInstance, ProcessInstanceIsBuiltOnce) {
  SdkInstance& sdk = GetGenericThreadPool();
  EXPECT_EQ(&GetGenericThreadPool(), &sdk);
  EXPECT_EQ(sdk.GetPool().GetThreadName(0), "GenericThreadPool0");
  EXPECT_EQ(sdk.GetPool().GetThreadCount(), std::max(HardwareConcurrency(), 1u));
}

#if !defined(LUMETRA_SANITIZE)
// The sanitizers reserve more address space than the limit below allows.
TEST(SdkInstanceDeathTest, MemoryThatCannotBeHadIsReportedNotFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error, so the captured output is printed
  // there; exit code 0 needs a null first context and a non-null second one.
  EXPECT_EXIT(
      {
        // Room for the process as it is, not for the 3.5 GiB block.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long long pages = 0;
        if (!statm || std::fscanf(statm, "%llu", &pages) != 1) std::_Exit(2);
        std::fclose(statm);
        const rlimit unlimited = limit;
        limit.rlim_cur = pages * 4096 + (1ull << 30);
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        SdkInstance sdk(1);
        testing::internal::CaptureStdout();
        EngineContext* context = GetEngineContext(sdk);
        // With the room back, the next call gets its context.
        if (setrlimit(RLIMIT_AS, &unlimited) != 0) std::_Exit(4);
        EngineContext* retried = GetEngineContext(sdk);
        const std::string printed = testing::internal::GetCapturedStdout();
        std::fprintf(stderr, "%s", printed.c_str());
        std::_Exit(context == nullptr && retried != nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "Set Size Of Quor Processing Memory: 3758096384\nEngine memory could not be allocated\n"
      "Set Size Of Quor Processing Memory: 3758096384\n$");
}
#endif

}  // namespace
}  // namespace Vm::IC
