#pragma once
// Small operating-system layer: clock, calendar time, thread ids, one-time
// initialisation, file streams by narrow or wide path and reserved memory.
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/Types.h"

namespace Vm::IC {

// System clock in 100-nanosecond ticks since 1970-01-01 00:00 UTC.
i64 SystemTimeTicks();

// A clock that only moves forward, in nanoseconds from an arbitrary start
// that every process of the machine shares, so that one process can time
// what another reports.
i64 MonotonicNanoseconds();

// Local calendar time of whole seconds since the epoch; false when the
// runtime cannot convert it.
bool LocalCalendarTime(i64 secondsSinceEpoch, std::tm& out);

// Numeric identifier of the calling thread as the operating system knows it.
u32 CurrentThreadId();

// Number of CPUs the process may run on (its affinity mask), else the number
// of hardware threads the runtime reports; 0 when neither can tell.
u32 AvailableCpuCount();

// Thread-safe one-time initialisation.
using OnceFlag = std::once_flag;
template <class F>
void CallOnce(OnceFlag& flag, F&& f) {
  std::call_once(flag, static_cast<F&&>(f));
}

// wchar_t holds UTF-32 code points here; invalid code points become U+FFFD.
std::string WideToUtf8(const std::wstring& wide);

// The inverse for well-formed UTF-8: false, with wide left empty, for bytes
// that are not (overlong forms, surrogates, code points above U+10FFFF,
// truncated sequences), since those cannot come back through WideToUtf8.
bool Utf8ToWide(const std::string& utf8, std::wstring& wide);

// Opens a file stream; null on failure with errno set by the runtime. Paths
// that name a directory are refused with EISDIR, as a stream on a folder
// reads nothing useful; a path holding a zero byte is refused with EINVAL.
std::FILE* OpenFile(const std::string& path, const char* mode);
std::FILE* OpenFile(const std::wstring& path, const wchar_t* mode);

// Reads count bytes at offset of an open stream's file with positional reads
// on its descriptor: the stream's position and buffer are left alone, and
// several threads may read the same stream at once. It reads the file that
// was opened, whatever its path names by now. false on a failure or when
// fewer bytes are there.
bool ReadFileAt(std::FILE* file, u64 offset, void* buffer, u64 count);

// Size of an open stream's file when it is a regular file, else -1: a pipe,
// a device or a terminal has no size a reader could trust.
i64 RegularFileSize(std::FILE* file);

// Reserves disk blocks for the next bytes written past the end of the
// regular file open as descriptor fd, leaving its size as it is: writes into
// reserved blocks need not allocate them one by one. A hint only: nothing
// happens for other files or where the file system cannot reserve, and a
// failure is not reported (the writes then report what they meet).
void ReserveFileTail(int fd, u64 bytes);

// Transparent huge pages: where the system has them, it may back each
// 2 MiB-aligned span of a mapping that asks for them with one 2 MiB page, so
// that a first touch faults in 2 MiB at once instead of 512 small pages.
inline constexpr u64 kHugePageSize = u64{2} << 20;

// Asks for huge pages on the whole pages of [data, data + size); contents do
// not change. Does nothing where the system has no transparent huge pages.
void AdviseHugePages(void* data, u64 size);

// Gives the whole pages of [data, data + size) of a private mapping back to
// the system; they read as 0 when next touched, and the address space stays.
void DiscardPages(void* data, u64 size);

// A block of address space taken from the system and given back when the
// object goes. Pages cost memory only once they are touched; they read as 0
// until then. One inaccessible page follows the block (after its size rounded
// up to whole pages), so that running off its end faults instead of writing
// into whatever lies behind it. A block made with hugePages starts on a
// 2 MiB boundary and asks for huge pages (AdviseHugePages).
class ReservedMemory {
 public:
  ReservedMemory() = default;
  // An empty object (null data) when the system refuses the mapping.
  explicit ReservedMemory(u64 size, bool hugePages = false);
  ~ReservedMemory();
  ReservedMemory(ReservedMemory&& other) noexcept;
  ReservedMemory& operator=(ReservedMemory&& other) noexcept;
  ReservedMemory(const ReservedMemory&) = delete;
  ReservedMemory& operator=(const ReservedMemory&) = delete;

  u8* data() const { return data_; }
  u64 size() const { return size_; }
  static u64 PageSize();

  // Hands the block over: the object becomes empty and the block stays
  // mapped until Unmap is called with its data and the size it was made with.
  u8* Detach();
  static void Unmap(u8* data, u64 size);

 private:
  void Release();

  u8* data_ = nullptr;
  u64 size_ = 0;
};

}  // namespace Vm::IC
