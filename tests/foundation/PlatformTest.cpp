/*
 * Checks the platform layer against the system's own services: the wall clock, UTF-8 conversion,
 * file opening, thread ids and CPU affinity. Failures are reported through return values, with
 * errno giving the reason when a file is refused, so the tests clear errno before each call.
 */
#include "foundation/Platform.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace Vm::IC {
namespace {

TEST(Platform, SystemTicksFollowTheWallClock) {
  const auto before = std::chrono::system_clock::now().time_since_epoch();
  const i64 ticks = SystemTimeTicks();
  const auto after = std::chrono::system_clock::now().time_since_epoch();
  // One microsecond is 10 ticks. Both clock readings are cut to whole microseconds, so the bounds
  // are widened by 10 ticks.
  const i64 lo = std::chrono::duration_cast<std::chrono::microseconds>(before).count() * 10;
  const i64 hi = std::chrono::duration_cast<std::chrono::microseconds>(after).count() * 10 + 10;
  EXPECT_GE(ticks, lo - 10);
  EXPECT_LE(ticks, hi);
}

TEST(Platform, WideToUtf8EncodesEveryLength) {
  EXPECT_EQ(WideToUtf8(L"abc"), "abc");
  EXPECT_EQ(WideToUtf8(std::wstring{0xE9}), "\xC3\xA9");
  EXPECT_EQ(WideToUtf8(std::wstring{0x20AC}), "\xE2\x82\xAC");
  EXPECT_EQ(WideToUtf8(std::wstring{0x1F600}), "\xF0\x9F\x98\x80");
  // A lone surrogate is no character and becomes U+FFFD, the replacement character.
  EXPECT_EQ(WideToUtf8(std::wstring{static_cast<wchar_t>(0xD800)}), "\xEF\xBF\xBD");
}

TEST(Platform, Utf8ToWideDecodesWellFormedTextOnly) {
  const std::wstring decoded[] = {L"abc", std::wstring{0xE9}, std::wstring{0x20AC}, std::wstring{0x1F600},
                                  std::wstring{0x10FFFF}, L""};
  for (const std::wstring& w : decoded) {
    std::wstring back;
    EXPECT_TRUE(Utf8ToWide(WideToUtf8(w), back));
    EXPECT_EQ(back, w);
  }
  const char* malformed[] = {
      "a\xFF",              // not a lead byte
      "\xC0\xAF",          // overlong '/'
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82",          // truncated
      "\xC3(",              // continuation missing
  };
  for (const char* bytes : malformed) {
    // Starts non-empty to show that a failed conversion clears the output.
    std::wstring out = L"x";
    EXPECT_FALSE(Utf8ToWide(bytes, out)) << bytes;
    EXPECT_TRUE(out.empty());
  }
}

TEST(Platform, OpenFileRefusesAFolder) {
  errno = 0;
  EXPECT_EQ(OpenFile(std::filesystem::temp_directory_path().string(), "rb"), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

TEST(Platform, OpenFileRefusesAPathWithAZeroByte) {
  // The text before the zero byte names a file that opens.
  errno = 0;
  // Appending '\0' as a character keeps it inside the string; a C string would end there and open
  // /dev/null.
  EXPECT_EQ(OpenFile(std::string("/dev/null") + '\0' + "x", "rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(OpenFile(std::wstring(L"/dev/null") + L'\0' + L"x", L"rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Platform, ThreadIdsDifferBetweenThreads) {
  const u32 mine = CurrentThreadId();
  // Starting from the same id makes the test fail if the thread never stores its own.
  u32 other = mine;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(mine, other);
}

TEST(Platform, CpuCountFollowsTheAffinityMask) {
  EXPECT_GE(AvailableCpuCount(), 1u);
  // The mask is per thread: a thread bound to one CPU may run on one.
  u32 bound = 0;
  // The binding is done on a short-lived thread, so the test's own thread keeps its mask. A failed
  // ASSERT leaves only the lambda; bound then stays 0 and the last check fails.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    bound = AvailableCpuCount();
  }).join();
  EXPECT_EQ(bound, 1u);
}

}  // namespace
}  // namespace Vm::IC
