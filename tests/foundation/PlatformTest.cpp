/*
 * Exercises the operating system layer on Linux: clock, text conversion, file opening, thread and
 * CPU queries, file reservation and page-level memory blocks. Results are checked against the
 * kernel's own view where there is one, through smaps, mincore, fstat and the affinity mask. The
 * ReservedMemory tests share one table of sizes and follow a block from allocation through
 * detaching, discarding and unmapping. Checks that depend on a kernel or file system feature are
 * skipped or narrowed when it is absent.
 */
#include "foundation/Platform.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFiles.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PLATFORM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// __has_feature is tested in an #if of its own because a preprocessor without it could not parse
// the call, even behind a defined() on the same line.
#define PLATFORM_TEST_ASAN 1
#endif
#endif

namespace Vm::IC {
namespace {

TEST(Platform, SystemTicksFollowTheWallClock) {
  const auto before = std::chrono::system_clock::now().time_since_epoch();
  const i64 ticks = SystemTimeTicks();
  const auto after = std::chrono::system_clock::now().time_since_epoch();
  // A tick is 100 ns, so microseconds times 10 gives ticks. The cast drops the part below a
  // microsecond, which the extra 10 in the upper bound makes up for.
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
  // A lone surrogate is not a character, so it is written as U+FFFD, the replacement character,
  // rather than as three bytes that Utf8ToWide would refuse.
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
    // The output starts non-empty to show that a failure clears it, even when valid text such as
    // the 'a' in the first case came before the bad byte.
    std::wstring out = L"x";
    EXPECT_FALSE(Utf8ToWide(bytes, out)) << bytes;
    EXPECT_TRUE(out.empty());
  }
}

TEST(Platform, OpenFileRefusesAFolder) {
  errno = 0;
  // On Linux, fopen can open a folder for reading and only the later read fails, so the refusal
  // has to come from OpenFile itself.
  EXPECT_EQ(OpenFile(std::filesystem::temp_directory_path().string(), "rb"), nullptr);
  EXPECT_EQ(errno, EISDIR);
}

TEST(Platform, OpenFileRefusesAPathWithAZeroByte) {
  // The text before the zero byte names a file that opens.
  errno = 0;
  EXPECT_EQ(OpenFile(std::string("/dev/null") + '\0' + "x", "rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(OpenFile(std::wstring(L"/dev/null") + L'\0' + L"x", L"rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Platform, ThreadIdsDifferBetweenThreads) {
  const u32 mine = CurrentThreadId();
  u32 other = mine;
  std::thread([&] { other = CurrentThreadId(); }).join();
  EXPECT_NE(mine, other);
}

TEST(Platform, CpuCountFollowsTheAffinityMask) {
  EXPECT_GE(AvailableCpuCount(), 1u);
  // The mask is per thread: a thread bound to one CPU may run on one.
  u32 bound = 0;
  // The binding is done in a throwaway thread so that the test runner's own mask stays as it was.
  // A failed ASSERT leaves only the lambda; bound is then still 0 and the check after the join
  // fails too.
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The first permitted CPU is looked up because CPU 0 may be outside the mask, and binding to
    // it could then fail.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    bound = AvailableCpuCount();
  }).join();
  EXPECT_EQ(bound, 1u);
}

// The system's transparent huge page mode ("always", "madvise", "never"), or
// empty when it has none.
std::string HugePageMode() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(in, text);
  // The active mode is the one in brackets: "always [madvise] never" gives "madvise". A missing
  // file leaves text empty, both searches fail and the result is empty.
  const size_t open = text.find('[');
  const size_t close = text.find(']', open);
  return open == std::string::npos || close == std::string::npos ? "" : text.substr(open + 1, close - open - 1);
}

// A numeric field of the mapping that holds address in /proc/self/smaps.
std::optional<u64> MappingField(const void* address, const std::string& field) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    // Mapping headers look like "start-end perms ...", with hexadecimal addresses. Field lines can
    // begin with hex digits too: "AnonHugePages:" yields A, but the next character is 'n', not a
    // dash, so it is not taken for a header.
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(' ') > line.find('-')) {
      inside = at >= start && at < end;
      continue;
    }
    // Matching at position 0 with the colon keeps "Size" from also finding "KernelPageSize".
    // stoull skips the padding and stops before the "kB" unit.
    if (inside && line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// mincore fails for an unmapped page, and only that outcome counts; whether the page is resident
// is ignored. The address is rounded down to its page first, because mincore rejects an unaligned
// start and that error would look like an unmapped page.
bool IsMapped(const void* address) {
  const uintptr_t page = ReservedMemory::PageSize();
  unsigned char resident = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) / page * page);
  return mincore(start, page, &resident) == 0;
}

struct BlockCase {
  const char* name;
  u64 size;
  bool hugePages;
};
const BlockCase kBlockCases[] = {
    {"one byte", 1, false},
    {"one byte, huge pages", 1, true},
    {"three pages and a bit", 3 * 4096 + 17, false},
    {"a huge page and a bit, huge pages", kHugePageSize + 4097, true},
    {"five huge pages, huge pages", 5 * kHugePageSize, true},
};

// Reserving a file's tail changes neither its size nor its bytes; what is
// written there afterwards reads back, and once written the file holds no
// block past its end. A pipe, a closed descriptor and a reservation past the
// largest offset are left alone.
TEST(Platform, ReserveFileTailKeepsTheFileAsItIs) {
  const std::string path = (lumetra::test::TempDir() / "reserve-tail.bin").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string head = "header";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  struct stat before {}, reserved {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  constexpr u64 kTail = u64{1} << 20;
  ReserveFileTail(fd, kTail);
  ASSERT_EQ(::fstat(fd, &reserved), 0);
  EXPECT_EQ(reserved.st_size, static_cast<off_t>(head.size()));
  // A file system may not support reservation. The block counts are then not checked, but size and
  // contents still must hold.
  const bool tookBlocks = reserved.st_blocks > before.st_blocks;
  if (tookBlocks) {
    EXPECT_GE(u64(reserved.st_blocks) * 512, kTail);
  }
  ReserveFileTail(fd, ~u64{0});
  ReserveFileTail(fd, 0);

  std::vector<u8> tail(kTail);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<u8>(i * 131 + 7);
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size())), static_cast<ssize_t>(kTail));
  ASSERT_EQ(::close(fd), 0);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), head.size() + kTail);
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size()),
                         [](u8 a, char b) { return a == static_cast<u8>(b); }));
  struct stat written {};
  ASSERT_EQ(::stat(path.c_str(), &written), 0);
  if (tookBlocks) {
    // st_blocks counts 512-byte units. The file ends at 6 + 1048576 = 1048582 bytes, which rounds
    // up to 257 blocks of 4096, so at most 1052672 bytes may stay allocated.
    EXPECT_LE(u64(written.st_blocks) * 512, (u64(written.st_size) + 4095) / 4096 * 4096);
  }
  std::filesystem::remove(path);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ReserveFileTail(ends[1], 4096);
  EXPECT_EQ(::write(ends[1], "x", 1), 1);
  ::close(ends[0]);
  ::close(ends[1]);
  ReserveFileTail(-1, 4096);
  ReserveFileTail(ends[1], 4096);  // closed by now
}

TEST(ReservedMemory, BlocksReadZeroAreWritableToTheEndAndAlignedForHugePages) {
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(c.name);
    ReservedMemory block(c.size, c.hugePages);
    ASSERT_NE(block.data(), nullptr);
    EXPECT_EQ(block.size(), c.size);
    const uintptr_t at = reinterpret_cast<uintptr_t>(block.data());
    EXPECT_EQ(at % (c.hugePages ? kHugePageSize : ReservedMemory::PageSize()), 0u);
    EXPECT_EQ(block.data()[0], 0);
    EXPECT_EQ(block.data()[c.size - 1], 0);
    block.data()[0] = 1;
    block.data()[c.size - 1] = 2;
    EXPECT_EQ(block.data()[c.size - 1], 2);
  }
}

TEST(ReservedMemoryDeathTest, TheGuardPageBehindABlockFaults) {
  // This style starts the test afresh in a new process for the death check, instead of carrying on
  // in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(c.name);
    ReservedMemory block(c.size, c.hugePages);
    ASSERT_NE(block.data(), nullptr);
    const u64 page = ReservedMemory::PageSize();
    // The guard begins at the size rounded up to whole pages: with 4096-byte pages, 12305 bytes
    // put it at 16384. volatile keeps the write from being optimized away.
    volatile u8* guard = block.data() + (c.size + page - 1) / page * page;
    EXPECT_DEATH(*guard = 1, "");
  }
}

TEST(ReservedMemory, HugePagesAreAskedForOnlyWhereWanted) {
  const std::string mode = HugePageMode();
  if (mode.empty() || mode == "never") GTEST_SKIP() << "no transparent huge pages on this system";
  ReservedMemory huge(8 * kHugePageSize, true);
  ReservedMemory plain(8 * kHugePageSize, false);
  ASSERT_NE(huge.data(), nullptr);
  ASSERT_NE(plain.data(), nullptr);
  const std::optional<u64> hugeEligible = MappingField(huge.data(), "THPeligible");
  if (!hugeEligible) GTEST_SKIP() << "the kernel does not report THPeligible";
  EXPECT_EQ(*hugeEligible, 1u);
  // In "always" mode a plain block may be eligible as well, so only "madvise" shows the difference
  // between the two.
  if (mode == "madvise") {
    EXPECT_EQ(MappingField(plain.data(), "THPeligible"), std::optional<u64>(0));
  }
  // The guard page behind a huge-page block is a mapping of its own that
  // nothing may touch.
  const std::optional<u64> guardSize = MappingField(huge.data() + huge.size(), "Size");
  ASSERT_TRUE(guardSize.has_value());
  EXPECT_EQ(*guardSize * 1024, ReservedMemory::PageSize());
}

TEST(ReservedMemory, ADetachedBlockStaysUntilItIsUnmapped) {
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(c.name);
    ReservedMemory block(c.size, c.hugePages);
    u8* data = block.Detach();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(block.size(), 0u);
    // The assignment makes the object release whatever it still holds. If Detach had left the
    // block with it, the write below would hit unmapped memory.
    block = ReservedMemory();  // an empty object gives nothing back
    data[c.size - 1] = 3;
    EXPECT_EQ(data[c.size - 1], 3);
    // The object has forgotten the block, so the caller must supply both the pointer and the
    // original size.
    ReservedMemory::Unmap(data, c.size);
    EXPECT_FALSE(IsMapped(data));
    EXPECT_FALSE(IsMapped(data + c.size - 1));
  }
  ReservedMemory::Unmap(nullptr, 100);  // nothing to give back
}

// Only the whole pages inside the range are given back: they read 0, every
// byte outside them keeps its value.
TEST(ReservedMemory, DiscardedPagesReadZeroAndNothingAroundThemChanges) {
  const u64 page = ReservedMemory::PageSize();
  struct Case {
    const char* name;
    bool hugePages;
    u64 offset, length;
  };
  const Case cases[] = {
      {"whole pages", false, page, 3 * page},
      {"ragged ends", false, page / 2, 3 * page},
      {"less than a page", false, 10, page - 20},
      {"a whole huge page", true, kHugePageSize, kHugePageSize},
      {"part of a huge page", true, kHugePageSize + 3 * page + 5, 7 * page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReservedMemory block(4 * kHugePageSize, c.hugePages);
    ASSERT_NE(block.data(), nullptr);
    std::fill(block.data(), block.data() + block.size(), u8{0xAB});
    DiscardPages(block.data() + c.offset, c.length);
    const u64 first = (c.offset + page - 1) / page * page;
    // The start rounds up and the end rounds down. With 4096-byte pages, "ragged ends" covers 2048
    // to 14336 and discards 4096 to 12288. In "less than a page" the end would fall before the
    // start, and max turns that into an empty range.
    const u64 end = std::max(first, (c.offset + c.length) / page * page);
    for (u64 i = 0; i < block.size(); i += 61) {
      ASSERT_EQ(block.data()[i], i >= first && i < end ? 0 : 0xAB) << i;
    }
    // The bytes on both sides of each edge of the discarded pages.
    for (const u64 i : {first - 1, first, end - 1, end}) {
      // first is at least one page in each case above, so first - 1 does not wrap below 0.
      EXPECT_EQ(block.data()[i], i >= first && i < end ? 0 : 0xAB) << i;
    }
  }
}

TEST(ReservedMemory, SizesBeyondTheAddressSpaceGiveAnEmptyBlock) {
  // Rounding the largest value up to a page would wrap round to a tiny size; 2^63 does not wrap
  // but is more than a process can map.
  for (const u64 size : {~u64{0}, ~u64{0} - 4096, u64{1} << 63}) {
    for (const bool huge : {false, true}) {
      ReservedMemory block(size, huge);
      EXPECT_EQ(block.data(), nullptr);
      EXPECT_EQ(block.size(), 0u);
    }
  }
}

#ifdef PLATFORM_TEST_ASAN
TEST(ReservedMemory, BytesBetweenTheEndAndTheGuardPageAreUnusableUnderAddressSanitizer) {
  ReservedMemory block(4096 + 10, true);
  ASSERT_NE(block.data(), nullptr);
  EXPECT_FALSE(__asan_address_is_poisoned(block.data() + 4096 + 9));
  // The size is 4106 bytes, so offset 4105 is the last usable one and 4106 to 8191 are padding
  // before the guard page.
  EXPECT_TRUE(__asan_address_is_poisoned(block.data() + 4096 + 10));
  EXPECT_TRUE(__asan_address_is_poisoned(block.data() + 2 * 4096 - 1));
  u8* data = block.data();
  block = ReservedMemory();
  // A later mapping at the same place starts usable.
  ReservedMemory again(2 * 4096, true);
  // The kernel need not reuse the address. When it does, offset 4106 was padding before and is
  // inside the new block, so a poison mark left behind would show here.
  if (again.data() == data) {
    EXPECT_FALSE(__asan_address_is_poisoned(again.data() + 4096 + 10));
  }
}
#endif

}  // namespace
}  // namespace Vm::IC
