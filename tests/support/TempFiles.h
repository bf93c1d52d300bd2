#pragma once
// Scratch files for tests: one private folder per test program, removed at exit.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Types.h"

namespace lumetra::test {

// A folder unique to this process; created on first use.
const std::filesystem::path& TempDir();

// Writes bytes to TempDir()/name and returns the full path.
std::filesystem::path WriteTempFile(const std::string& name, const std::vector<u8>& bytes);

std::vector<u8> ReadWholeFile(const std::filesystem::path& path);

}  // namespace lumetra::test
