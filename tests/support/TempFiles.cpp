/*
 * Keeps one scratch folder per process behind a static holder, which WriteTempFile() reaches
 * through TempDir(); ReadWholeFile() takes any path.
 */
#include "support/TempFiles.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lumetra::test {
namespace fs = std::filesystem;

namespace {
struct TempDirHolder {
  fs::path path;
  TempDirHolder() {
    // The environment variable, when set, replaces the system's temporary folder as the parent.
    const char* base = std::getenv("LUMETRA_TEST_TMP");
    fs::path root = base ? fs::path(base) : fs::temp_directory_path();
    path = root / ("lumetra-test-" + std::to_string(getpid()));
    fs::create_directories(path);
  }
  ~TempDirHolder() {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
}  // namespace

const fs::path& TempDir() {
  static TempDirHolder holder;
  return holder.path;
}

fs::path WriteTempFile(const std::string& name, const std::vector<u8>& bytes) {
  fs::path p = TempDir() / name;
  // The name may contain subfolders: "a/b.bin" first creates "a" inside the scratch folder.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

std::vector<u8> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace lumetra::test
