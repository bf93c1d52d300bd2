#include "capture/DataAccessor.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "foundation/Platform.h"

namespace Vm::IC {

namespace {
// The error value every open failure carries, whatever the runtime's errno.
constexpr int kOpenFailedValue = 5;
constexpr u64 kMaxFileSize = 0xFFFFFFFFull;  // sizes are recorded in 32 bits
}  // namespace

FileAccessor::FileAccessor(const std::string& path, bool write) : path_(path), writeMode_(write) {
  OpenOrThrow(path, "Failed to open file (", path + "), errno: ");
}

// The wide path is kept for Clone; the UTF-8 form serves the open and the error text.
FileAccessor::FileAccessor(const std::wstring& path, bool write)
    : widePath_(new std::wstring(path)), writeMode_(write) {
  const std::string utf8 = WideToUtf8(path);
  try {
    OpenOrThrow(utf8, "Could not open file (wchat_t based path): ", utf8 + ", errno: ");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the path must be freed here.
    delete widePath_;
    widePath_ = nullptr;
    throw;
  }
}

void FileAccessor::OpenOrThrow(const std::string& pathUtf8, const std::string& errorPrefix,
                               const std::string& errorPath) {
  int err = 0;
  stream_ = OpenFile(pathUtf8, writeMode_ ? "wb" : "rb");
  if (!stream_) {
    err = errno;
  } else if (std::fseek(stream_, 0, SEEK_END) != 0) {
    // errno may still be 0 after a failure; EIO keeps the message from reporting 0.
    err = errno ? errno : EIO;
  } else {
    const long end = std::ftell(stream_);
    if (end < 0) {
      err = errno ? errno : EIO;
    } else if (static_cast<u64>(end) > kMaxFileSize) {
      err = EFBIG;
    } else {
      std::rewind(stream_);
      size = static_cast<u32>(end);
      position = 0;
      return;
    }
  }
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  // The exception's code is fixed, and the actual errno appears just in the text, as in "Failed to
  // open file (a.raw), errno: 2".
  throw std::system_error(kOpenFailedValue, std::system_category(),
                          errorPrefix + errorPath + std::to_string(err));
}

FileAccessor::~FileAccessor() {
  if (stream_) std::fclose(stream_);
  delete widePath_;
}

// A short read counts as failure and leaves position unchanged, though the stream may have moved;
// Seek before reading on.
bool FileAccessor::Read(u8* buffer, u32 count) {
  if (!stream_ || writeMode_) return false;
  // A file that grew past 4 GiB after it was opened must not wrap the
  // recorded position.
  if (u64{position} + count > kMaxFileSize) return false;
  if (std::fread(buffer, 1, count, stream_) < count) return false;
  position += count;
  return true;
}

bool FileAccessor::Write(const u8* buffer, u32 count) {
  if (!stream_ || !writeMode_) return false;
  if (u64{position} + count > kMaxFileSize) return false;
  if (std::fwrite(buffer, 1, count, stream_) < count) return false;
  position += count;
  return true;
}

// Negative offsets count from the end: with size 1000, -100 gives position 900. Zero means the
// start.
bool FileAccessor::Seek(i64 offset) {
  if (!stream_) return false;
  if (offset >= 0) {
    if (offset > static_cast<i64>(kMaxFileSize)) return false;
    if (fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    position = static_cast<u32>(offset);
    return true;
  }
  // This bound comes before the negation, which would overflow for the smallest i64.
  if (offset < -static_cast<i64>(kMaxFileSize)) return false;
  const u64 back = static_cast<u64>(-offset);
  // Seeking before the start fails in the runtime too; the check keeps the
  // recorded position from wrapping.
  if (back > size) return false;
  if (fseeko(stream_, static_cast<off_t>(offset), SEEK_END) != 0) return false;
  position = static_cast<u32>(size - back);
  return true;
}

bool DataAccessor::ReadAt(u64, u8*, u32) const { return false; }

bool DataAccessor::ReadRange(u64 offset, void* buffer, u64 count) {
  // A range inside the source has a 32-bit count: the size is 32-bit.
  if (!Contains(offset, count)) return false;
  return Seek(static_cast<i64>(offset)) && Read(static_cast<u8*>(buffer), static_cast<u32>(count));
}

bool DataAccessor::SeekInside(u64 offset) { return Contains(offset, 0) && Seek(static_cast<i64>(offset)); }

bool FileAccessor::ReadAt(u64 offset, u8* buffer, u32 count) const {
  if (!stream_ || writeMode_ || !Contains(offset, count)) return false;
  return ReadFileAt(stream_, offset, buffer, count);
}

u32 FileAccessor::Reserved() { return 0; }

// The copy has its own stream and position, starting at 0, and belongs to the caller. Opening it
// can throw, as in the constructors.
DataAccessor* FileAccessor::Clone() {
  if (writeMode_) return nullptr;
  if (widePath_) return new FileAccessor(*widePath_, false);
  return new FileAccessor(path_, false);
}

}  // namespace Vm::IC
