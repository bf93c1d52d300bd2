#include "capture/CaptureTagMap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/CaptureTags.h"
#include "support/CaptureFormatWriter.h"
#include "support/MemoryAccessor.h"

namespace Vm::IC {
namespace {

using lumetra::test::CaptureFormatWriter;
using lumetra::test::MemoryAccessor;

constexpr u32 kWidth = 8;   // the column table takes 32 bytes
constexpr u32 kHeight = 6;  // the row table 24

// Distinct words per tag: as many as the frame has rows for a row table (543
// too), as it has columns for a column table.
std::vector<u32> TableOf(u32 tag) {
  const bool column = tag == 549 || tag == 600 || tag == 618;
  std::vector<u32> v(column ? kWidth : kHeight);
  for (u32 i = 0; i < v.size(); ++i) v[i] = tag * 1000 + i;
  return v;
}

// The row table at the start of the black-clamp table and the column table
// right behind it enter the map under the tags of the table's layout; no
// other black-clamp tag does.
TEST(CaptureTagMap, BlackTablesEnterUnderTheTagsOfTheLayout) {
  struct Case {
    const char* name;
    std::vector<u32> tags;
    u32 layout;
    u32 rowTag, columnTag;  // 0: none
  };
  const std::vector<Case> cases = {
      {"543 alone", {543}, 1, 0, 0},        {"547 alone", {547}, 2, 547, 0},
      {"602 alone", {602}, 3, 602, 0},      {"547 and 549", {547, 549}, 4, 547, 549},
      {"601 and 600", {601, 600}, 5, 601, 600}, {"602 and 600", {602, 600}, 6, 602, 600},
      {"602 and 618", {602, 618}, 7, 602, 618},
  };
  const std::vector<u32> blackClampTags = {543, 547, 549, 600, 601, 602, 618};
  for (const bool big : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (big ? " MM" : " II"));
      CaptureFormatWriter w(big);
      w.Value(CaptureTag::FullWidth, kWidth).Value(CaptureTag::FullHeight, kHeight);
      for (u32 tag : c.tags) w.U32s(tag, TableOf(tag));
      MemoryAccessor source(w.Build());
      CaptureFile file(nullptr);
      std::vector<u32> rowOffsets(kRowOffsetTableEntries);
      file.SetRowOffsetTable(rowOffsets.data());
      ASSERT_TRUE(file.Attach(&source, true));

      u32 layout = 0;
      const u32 bytes = file.GetBlackClampLayout(layout);
      ASSERT_EQ(layout, c.layout);
      std::vector<u8> table(bytes);
      ASSERT_TRUE(file.ReadBlackClampBlock(table.data(), bytes, layout));
      std::vector<u8> blob;
      TagMap tags;
      CollectCaptureTags(file, {table.data(), bytes, layout}, blob, 1024, tags);

      for (u32 tag : blackClampTags) {
        const TagBlock block = FindBlock(tags, tag);
        const u32 length = tag == c.rowTag ? kHeight * 4 : tag == c.columnTag ? kWidth * 4 : 0;
        if (length == 0) {
          EXPECT_FALSE(block) << tag;
          continue;
        }
        ASSERT_TRUE(block) << tag;
        ASSERT_EQ(block.length, length) << tag;
        EXPECT_EQ(std::memcmp(block.data, TableOf(tag).data(), length), 0) << tag;
      }
    }
  }
}

}  // namespace
}  // namespace Vm::IC
