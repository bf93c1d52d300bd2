/*
 * Exercises opening, seeking, sequential reading, ranged reading, writing and cloning of a
 * file-backed accessor, and runs the range checks on a memory-backed one as well. The tests write
 * files with a known byte pattern to a temporary directory, then compare what comes back with that
 * pattern. Sequential reads and seeks share the accessor's 32-bit position, while positional reads
 * bypass it, so many checks look at the position after both success and refusal. Constructor
 * failures arrive as std::system_error; later failures are false return values that leave the
 * position unchanged.
 */
#include "capture/DataAccessor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "support/MemoryAccessor.h"
#include "support/TempFiles.h"

namespace Vm::IC {
namespace {
using lumetra::test::TempDir;
using lumetra::test::WriteTempFile;

// The cast keeps the low 8 bits, and since 7 is odd the pattern repeats only after 256 bytes:
// index 0 gives 1, index 8 gives 57 and index 100 gives 701 - 512 = 189. A read from a wrong
// offset less than 256 away therefore shows up in its first byte.
std::vector<u8> Bytes(u32 n) {
  std::vector<u8> v(n);
  for (u32 i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 7 + 1);
  return v;
}

struct OpenFailure {
  const char* name;
  std::string path;
  // Expected in the message text only; the exception's own code is 5 in both cases.
  int errnoValue;
};

TEST(FileAccessor, OpenFailuresThrowWithValue5AndThePath) {
  std::filesystem::create_directories(TempDir() / "folder");
  const std::vector<OpenFailure> cases = {
      {"missing", (TempDir() / "no-such-file.oxr").string(), ENOENT},
      {"folder", (TempDir() / "folder").string(), EISDIR},
  };
  for (const OpenFailure& c : cases) {
    try {
      FileAccessor f(c.path, false);
      ADD_FAILURE() << c.name << " opened";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), 5) << c.name;
      const std::string prefix = "Failed to open file (" + c.path + "), errno: " + std::to_string(c.errnoValue);
      // rfind with start position 0 can match only at the beginning, so this is a prefix test. It
      // leaves room for the description of the error code that std::system_error may append to the
      // text.
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
}

TEST(FileAccessor, WidePathOpensUtf8NameAndReportsItOnFailure) {
  const auto path = WriteTempFile("caf\xC3\xA9.oxr", Bytes(10));
  FileAccessor f(std::wstring(L"") + (TempDir().wstring() + L"/caf\u00e9.oxr"), false);
  EXPECT_EQ(f.size, 10u);
  try {
    FileAccessor g(TempDir().wstring() + L"/missing\u00e9", false);
    ADD_FAILURE() << "opened";
  } catch (const std::system_error& e) {
    // The wide é (U+00E9) must come back as its two UTF-8 bytes, C3 A9. The number 2 is ENOENT,
    // and 21 in the folder case below is EISDIR.
    const std::string expected =
        "Could not open file (wchat_t based path): " + TempDir().string() + "/missing\xC3\xA9, errno: 2";
    EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
  }
  std::filesystem::create_directories(TempDir() / "wide-folder");
  try {
    FileAccessor g(TempDir().wstring() + L"/wide-folder", false);
    ADD_FAILURE() << "folder opened";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 5);
    const std::string expected =
        "Could not open file (wchat_t based path): " + TempDir().string() + "/wide-folder, errno: 21";
    EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
  }
}

TEST(FileAccessor, PathWithAZeroByteIsRefused) {
  // The part before the zero byte names a file that exists.
  const auto path = WriteTempFile("named", Bytes(4)).string();
  // The zero byte is built as a one-character string because appending the literal "\0" would stop
  // at its terminator and add nothing.
  EXPECT_THROW(FileAccessor(path + std::string(1, '\0') + "tail", false), std::system_error);
  EXPECT_THROW(FileAccessor(std::filesystem::path(path).wstring() + L'\0' + L"tail", false), std::system_error);
}

TEST(FileAccessor, ReadsAndSeeks) {
  const auto data = Bytes(64);
  FileAccessor f(WriteTempFile("reads.bin", data).string(), false);
  ASSERT_EQ(f.size, 64u);
  EXPECT_EQ(f.position, 0u);
  u8 buf[80];

  // Exactly the remaining bytes, then one byte more.
  ASSERT_TRUE(f.Seek(60));
  EXPECT_TRUE(f.Read(buf, 4));
  EXPECT_EQ(f.position, 64u);
  ASSERT_TRUE(f.Seek(60));
  EXPECT_FALSE(f.Read(buf, 5));
  // A read is all or nothing for the position: 60 + 5 passes the end at 64, so it stays at 60
  // although four bytes were available.
  EXPECT_EQ(f.position, 60u);

  // Negative offsets count back from the end.
  ASSERT_TRUE(f.Seek(-4));
  EXPECT_EQ(f.position, 60u);
  ASSERT_TRUE(f.Read(buf, 4));
  EXPECT_EQ(std::vector<u8>(buf, buf + 4), std::vector<u8>(data.end() - 4, data.end()));
  // 64 - 65 would be -1, before the start, so the seek is refused and the position stays at 64.
  EXPECT_FALSE(f.Seek(-65));
  EXPECT_EQ(f.position, 64u);

  // Positions of 2 GiB and more stay absolute.
  EXPECT_TRUE(f.Seek(i64{0x80000000}));
  EXPECT_EQ(f.position, 0x80000000u);
  // Seeking past the end is allowed; it is the read there that fails.
  EXPECT_FALSE(f.Read(buf, 1));

  ASSERT_TRUE(f.Seek(0));
  ASSERT_TRUE(f.Read(buf, 64));
  EXPECT_EQ(std::vector<u8>(buf, buf + 64), data);
  EXPECT_EQ(f.Reserved(), 0u);
}

TEST(FileAccessor, EmptyFileOpensAndReadsNothing) {
  FileAccessor f(WriteTempFile("empty.bin", {}).string(), false);
  EXPECT_EQ(f.size, 0u);
  u8 b;
  EXPECT_FALSE(f.Read(&b, 1));
  // Zero bytes can be read even at the end of the file.
  EXPECT_TRUE(f.Read(&b, 0));
}

TEST(FileAccessor, ModesGuardReadAndWrite) {
  const auto path = (TempDir() / "written.bin").string();
  {
    // The inner scope destroys the writer before the file is read back, so its output is complete
    // by then.
    FileAccessor w(path, true);
    u8 b[3] = {1, 2, 3};
    EXPECT_FALSE(w.Read(b, 1));
    EXPECT_TRUE(w.Write(b, 3));
    EXPECT_EQ(w.position, 3u);
    EXPECT_EQ(w.Clone(), nullptr);  // reopening with "wb" would truncate
  }
  EXPECT_EQ(lumetra::test::ReadWholeFile(path), (std::vector<u8>{1, 2, 3}));
  FileAccessor r(path, false);
  u8 b = 9;
  EXPECT_FALSE(r.Write(&b, 1));
  EXPECT_EQ(lumetra::test::ReadWholeFile(path), (std::vector<u8>{1, 2, 3}));
}

TEST(FileAccessor, CloneReadsIndependently) {
  const auto data = Bytes(16);
  FileAccessor f(WriteTempFile("clone.bin", data).string(), false);
  ASSERT_TRUE(f.Seek(8));
  std::unique_ptr<DataAccessor> c(f.Clone());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->position, 0u);
  EXPECT_EQ(c->size, 16u);
  u8 a[4], b[4];
  ASSERT_TRUE(c->Read(b, 4));
  // The clone has just read from offset 0. If both accessors shared one stream offset, this read
  // would not start at 8.
  ASSERT_TRUE(f.Read(a, 4));
  EXPECT_EQ(b[0], data[0]);
  EXPECT_EQ(a[0], data[8]);
}

// Positional reads leave the position alone, stay within the size the file
// had at the open, read the opened file after another took its path, and
// serve several threads at once.
TEST(FileAccessor, ReadAtReadsTheOpenedFileWithoutMoving) {
  const auto data = Bytes(4096);
  const auto path = WriteTempFile("positional.bin", data);
  FileAccessor f(path.string(), false);
  ASSERT_TRUE(f.Seek(100));
  struct Case {
    u64 offset;
    u32 count;
    bool ok;
  };
  // 4000 + 96 ends exactly at 4096 and is accepted, as is an empty read at 4096, but an empty read
  // at 4097 is not. The last two cases guard against overflow: 0xFFFFFFFF + 1 is 0 in 32 bits, and
  // ~0 + 2 is 1 in 64 bits, so a plain check of the wrapped sum would accept them.
  for (const Case& c : {Case{0, 16, true}, Case{4000, 96, true}, Case{4096, 0, true}, Case{4000, 97, false},
                        Case{4097, 0, false}, Case{0xFFFFFFFFull, 1, false}, Case{~u64{0}, 2, false}}) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.count);
    std::vector<u8> out(c.count, 0xEE);
    EXPECT_EQ(f.ReadAt(c.offset, out.data(), c.count), c.ok);
    if (c.ok) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    }
    EXPECT_EQ(f.position, 100u);
  }
  u8 b[4];
  ASSERT_TRUE(f.Read(b, 4));
  EXPECT_EQ(b[0], data[100]);

  // The rename puts a file of zeros at the path while f still holds the earlier one. Reopening by
  // path would yield zeros instead of the pattern.
  std::filesystem::rename(WriteTempFile("positional-next.bin", std::vector<u8>(4096, 0)), path);
  std::vector<std::vector<u8>> parts(8, std::vector<u8>(512));
  std::vector<std::thread> readers;
  std::atomic<int> failed{0};
  // Each thread fills its own vector, so the buffers need no lock; only the failure count is
  // shared, and it is atomic. The index is captured by value because the loop changes it while
  // threads run.
  for (u32 t = 0; t < parts.size(); ++t)
    readers.emplace_back([&, t] { failed += !f.ReadAt(u64{t} * 512, parts[t].data(), 512); });
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(failed, 0);
  for (u32 t = 0; t < parts.size(); ++t)
    EXPECT_TRUE(std::equal(parts[t].begin(), parts[t].end(), data.begin() + t * 512)) << t;

  FileAccessor w((TempDir() / "positional-written.bin").string(), true);
  // An empty read at offset 0 lies within any file, so the refusal comes from the write mode.
  EXPECT_FALSE(w.ReadAt(0, b, 0));
}

// A range read seeks and reads only a range that lies inside the source: one
// that reaches past the end (or wraps, or needs more than 32 bits) is refused
// before the seek, so the source and its stream stay where they were.
TEST(DataAccessor, ReadRangeRefusesWhatDoesNotLieInTheSource) {
  const auto data = Bytes(4096);
  const auto path = WriteTempFile("range.bin", data);
  struct Case {
    u64 offset, count;
    bool ok;
  };
  // Two cases would look valid after losing high bits: a count of 2^32 becomes 0 in 32 bits, and
  // 16 + (2^64 - 9) wraps to 7 in 64 bits.
  const std::vector<Case> cases = {
      {0, 16, true},           {4000, 96, true},          {4096, 0, true},
      {4000, 97, false},       {4097, 0, false},          {0xFFFFFFFFull, 1, false},
      {~u64{0}, 2, false},     {0, u64{1} << 32, false},  {16, ~u64{0} - 8, false},
  };
  FileAccessor file(path.string(), false);
  lumetra::test::MemoryAccessor memory(data);
  // The casts give both list elements the same pointer type, which the braced list needs.
  for (DataAccessor* source : {static_cast<DataAccessor*>(&file), static_cast<DataAccessor*>(&memory)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (source == &file ? "file " : "memory ") << c.offset << " + " << c.count);
      ASSERT_TRUE(source->Seek(100));
      const int seeks = memory.seeks;
      // The extra byte stays 0xEE unless a read overruns its count. Refused cases get a fixed 16
      // bytes because their counts can be too large to allocate.
      std::vector<u8> out(c.ok ? c.count + 1 : 16, 0xEE);
      EXPECT_EQ(source->Contains(c.offset, c.count), c.ok);
      EXPECT_EQ(source->ReadRange(c.offset, out.data(), c.count), c.ok);
      if (c.ok) {
        EXPECT_TRUE(std::equal(out.begin(), out.end() - 1, data.begin() + static_cast<std::ptrdiff_t>(c.offset)));
        EXPECT_EQ(out.back(), 0xEE);
        EXPECT_EQ(source->position, c.offset + c.count);
        continue;
      }
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](u8 b) { return b == 0xEE; }));
      EXPECT_EQ(source->position, 100u);
      if (source == &memory) {
        EXPECT_EQ(memory.seeks, seeks);
      }
      // The stream itself has not moved either.
      u8 next[4];
      ASSERT_TRUE(source->Read(next, 4));
      EXPECT_EQ(next[0], data[100]);
    }
    ASSERT_TRUE(source->Seek(100));
    EXPECT_TRUE(source->SeekInside(4096));
    EXPECT_EQ(source->position, 4096u);
    EXPECT_FALSE(source->SeekInside(4097));
    EXPECT_FALSE(source->SeekInside(~u64{0}));
    EXPECT_EQ(source->position, 4096u);
  }
}

TEST(FileAccessor, FilesOf4GiBAreRefused) {
  const auto path = (TempDir() / "huge.bin").string();
  {
    FileAccessor w(path, true);
  }
  // Extending the empty file makes it 4 GiB long without writing data. That is one more than a
  // 32-bit size can hold; the 0xFFFFFFFF set further down is the largest that fits.
  if (truncate(path.c_str(), 0x100000000ll) != 0) GTEST_SKIP() << "no sparse files here";
  try {
    FileAccessor f(path, false);
    ADD_FAILURE() << "a file of 4 GiB opened";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), 5);
    const std::string prefix = "Failed to open file (" + path + "), errno: " + std::to_string(EFBIG);
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
  }
  ASSERT_EQ(truncate(path.c_str(), 0xFFFFFFFFll), 0);
  FileAccessor f(path, false);
  EXPECT_EQ(f.size, 0xFFFFFFFFu);
  std::filesystem::remove(path);
}

// Reads and writes that would carry the 32-bit position past 4 GiB - 1 fail
// and leave it as it was, even when the file has grown that far since open.
TEST(FileAccessor, PositionsNeverWrapPast4GiB) {
  const auto path = WriteTempFile("grown.bin", Bytes(16)).string();
  FileAccessor r(path, false);
  if (truncate(path.c_str(), 0x100000010ll) != 0) GTEST_SKIP() << "no sparse files here";
  u8 buf[16];
  ASSERT_TRUE(r.Seek(i64{0xFFFFFFF8}));
  // The file now extends 16 bytes past 4 GiB, so the data exists and only the position limit can
  // refuse this: 0xFFFFFFF8 + 8 is 2^32, which wraps to 0. Seven bytes end at 0xFFFFFFFF and pass,
  // although the size recorded at opening was 16.
  EXPECT_FALSE(r.Read(buf, 8));
  EXPECT_EQ(r.position, 0xFFFFFFF8u);
  EXPECT_TRUE(r.Read(buf, 7));
  EXPECT_EQ(r.position, 0xFFFFFFFFu);
  EXPECT_FALSE(r.Seek(i64{0x100000000}));
  EXPECT_EQ(r.position, 0xFFFFFFFFu);

  const auto written = (TempDir() / "far.bin").string();
  {
    FileAccessor w(written, true);
    ASSERT_TRUE(w.Seek(i64{0xFFFFFFFC}));
    EXPECT_FALSE(w.Write(buf, 4));
    EXPECT_EQ(w.position, 0xFFFFFFFCu);
    EXPECT_TRUE(w.Write(buf, 3));
    EXPECT_EQ(w.position, 0xFFFFFFFFu);
  }
  // Checked after the writer is closed. The size is the end of the three-byte write, 0xFFFFFFFC +
  // 3, so the refused four-byte write did not lengthen the file.
  EXPECT_EQ(std::filesystem::file_size(written), 0xFFFFFFFFull);
  std::filesystem::remove(written);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace Vm::IC
