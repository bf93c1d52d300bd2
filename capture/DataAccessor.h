#pragma once
// Byte sources and sinks of the container readers.
//
// Positions are recorded in 32 bits; Seek takes a 64-bit signed offset so that
// an absolute position of 2 GiB or more is never mistaken for a seek from the
// end (negative offsets count back from the end). Files of 4 GiB or more are
// refused at open.
#include <cstdio>
#include <string>

#include "foundation/ByteReader.h"
#include "foundation/Types.h"

namespace Vm::IC {

class DataAccessor {
 public:
  virtual ~DataAccessor() = default;
  // Reads exactly count bytes at the stream's position or fails. A short read
  // does not advance the recorded position, but the stream has moved by the
  // bytes that did arrive: a caller seeks before its next read (ReadRange
  // does).
  virtual bool Read(u8* buffer, u32 count) = 0;
  virtual bool Write(const u8* buffer, u32 count) = 0;
  // offset >= 0: from the start; offset < 0: |offset| bytes before the end.
  virtual bool Seek(i64 offset) = 0;
  virtual u32 Reserved() = 0;
  // A new accessor on the same source, positioned at 0, owned by the caller.
  virtual DataAccessor* Clone() = 0;
  // Reads exactly count bytes at offset without moving position, from the
  // source this accessor opened; several threads may call it at once. false
  // when the bytes are not all there, or the source cannot read at a
  // position (as by default).
  virtual bool ReadAt(u64 offset, u8* buffer, u32 count) const;

  // True when the count bytes from offset lie inside the source.
  bool Contains(u64 offset, u64 count) const { return RangeInside(offset, count, size); }
  // Seeks to offset and reads exactly count bytes there, leaving position
  // behind them. A range that does not lie inside the source is refused
  // before the seek: a stream may seek past its end.
  bool ReadRange(u64 offset, void* buffer, u64 count);
  // Seeks to offset when it lies inside the source (its end included).
  bool SeekInside(u64 offset);

  u32 position = 0;  // current byte position as recorded by the accessor
  u32 size = 0;      // total size in bytes, fixed at open
};

class FileAccessor final : public DataAccessor {
 public:
  // Throw std::system_error (value 5) with "Failed to open file (<path>), errno: <n>"
  // or "Could not open file (wchat_t based path): <path>, errno: <n>".
  FileAccessor(const std::string& path, bool write);
  FileAccessor(const std::wstring& path, bool write);
  ~FileAccessor() override;

  FileAccessor(const FileAccessor&) = delete;
  FileAccessor& operator=(const FileAccessor&) = delete;

  bool Read(u8* buffer, u32 count) override;
  bool Write(const u8* buffer, u32 count) override;
  bool Seek(i64 offset) override;
  u32 Reserved() override;
  // Reopens the file for reading; throws like the constructor when that fails.
  // Refused (null) for an accessor opened for writing: reopening with "wb"
  // would truncate the file.
  DataAccessor* Clone() override;
  // Positional reads on the open file's descriptor, within the size it had
  // when it was opened.
  bool ReadAt(u64 offset, u8* buffer, u32 count) const override;

  bool IsWriteMode() const { return writeMode_; }

 private:
  void OpenOrThrow(const std::string& pathUtf8, const std::string& errorPrefix,
                   const std::string& errorPath);

  std::string path_;
  std::wstring* widePath_ = nullptr;
  std::FILE* stream_ = nullptr;
  bool writeMode_ = false;
};

}  // namespace Vm::IC
