#include "foundation/Platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define LUMETRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMETRA_ASAN 1
#endif
#endif
#ifdef LUMETRA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace Vm::IC {

i64 SystemTimeTicks() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The division drops what is below 100 ns: 1 s and 250 ns give 10,000,002 ticks.
  return static_cast<i64>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

i64 MonotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<i64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool LocalCalendarTime(i64 secondsSinceEpoch, std::tm& out) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  return localtime_r(&t, &out) != nullptr;
}

u32 CurrentThreadId() {
  return static_cast<u32>(syscall(SYS_gettid));
}

u32 AvailableCpuCount() {
  // The mask must be large enough for every CPU the kernel knows, so grow it
  // until the call stops failing with EINVAL.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    // errno is read before CPU_FREE, which could overwrite it; it decides between a larger mask
    // and giving up.
    const bool tooSmall = rc != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) return static_cast<u32>(count);
    if (!tooSmall) break;
  }
  return std::thread::hardware_concurrency();
}

std::string WideToUtf8(const std::wstring& wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t wc : wide) {
    // Where wchar_t is signed, a negative value becomes a huge u32 here and is replaced by the
    // range test below.
    u32 c = static_cast<u32>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC comes here: the top 4 bits give E2, the next 6 give 82 and the last 6 give AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool Utf8ToWide(const std::string& utf8, std::wstring& wide) {
  wide.clear();
  // Decoding into a local keeps wide empty on every failing return.
  std::wstring out;
  out.reserve(utf8.size());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    const u8 lead = static_cast<u8>(utf8[i]);
    // Sequence length, payload bits of the lead byte and the least code
    // point that needs this length (smaller ones are overlong forms).
    std::size_t length = 1;
    u32 c = lead, min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      c = lead & 0x1Fu;
      min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      c = lead & 0x0Fu;
      min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      c = lead & 0x07u;
      min = 0x10000;
    } else if (lead >= 0x80) {
      // Continuation bytes without a lead (80 to BF) end here, as do C0, C1 and F5 to FF, which no
      // well-formed sequence contains.
      return false;
    }
    // i is below n in the loop, so the subtraction cannot wrap.
    if (length > n - i) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const u8 next = static_cast<u8>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3Fu);
    }
    // E0 80 80 decodes to 0, below its min of 0x800, and is refused as overlong.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out += static_cast<wchar_t>(c);
    i += length;
  }
  wide = std::move(out);
  return true;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  // The runtime would stop at an embedded zero byte and open another file.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return nullptr;
  }
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (!f) return nullptr;
  struct stat st {};
  // fopen can open a directory for reading, so the check comes after it; asking the stream, not
  // the path, examines the very file that was opened.
  if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    // Set after fclose, which may change errno itself.
    errno = EISDIR;
    return nullptr;
  }
  return f;
}

std::FILE* OpenFile(const std::wstring& path, const wchar_t* mode) {
  // Both temporaries live until the call returns, so the c_str pointer stays valid throughout it.
  return OpenFile(WideToUtf8(path), WideToUtf8(mode).c_str());
}

bool ReadFileAt(std::FILE* file, u64 offset, void* buffer, u64 count) {
  if (!file || (count && !buffer)) return false;
  const int fd = fileno(file);
  u8* out = static_cast<u8*>(buffer);
  while (count > 0) {
    if (offset > static_cast<u64>(std::numeric_limits<off_t>::max())) return false;
    const size_t chunk = static_cast<size_t>(std::min<u64>(count, 1u << 30));
    const ssize_t n = pread(fd, out, chunk, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the end of the file
    out += n;
    offset += static_cast<u64>(n);
    count -= static_cast<u64>(n);
  }
  return true;
}

i64 RegularFileSize(std::FILE* file) {
  struct stat st {};
  // Bytes still waiting in the stream's write buffer are not part of st_size.
  if (!file || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return -1;
  return static_cast<i64>(st.st_size);
}

void ReserveFileTail(int fd, u64 bytes) {
  struct stat st {};
  if (fd < 0 || bytes == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return;
  const u64 end = static_cast<u64>(st.st_size);
  const u64 limit = static_cast<u64>(std::numeric_limits<off_t>::max());
  if (end > limit || bytes > limit - end) return;
#ifdef FALLOC_FL_KEEP_SIZE
  // The system call itself: the library's portable form would write zeros
  // where the file system cannot reserve.
  (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(end), static_cast<off_t>(bytes));
#endif
}

u64 ReservedMemory::PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<u64>(page) : 4096;
}

namespace {

// Gives advice to the system on the whole pages of [data, data + size).
void AdviseWholePages(void* data, u64 size, int advice) {
  const u64 page = ReservedMemory::PageSize();
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  if (size > UINTPTR_MAX - start) return;
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t end = (start + size) / page * page;
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, advice);
}

}  // namespace

// The advice is a hint: a system without transparent huge pages refuses it
// (EINVAL), and the memory works as before.
void AdviseHugePages(void* data, u64 size) { AdviseWholePages(data, size, MADV_HUGEPAGE); }

void DiscardPages(void* data, u64 size) { AdviseWholePages(data, size, MADV_DONTNEED); }

namespace {

// The pages of a block of size bytes and its guard page; 0 when that cannot
// be had.
u64 MappedBytes(u64 size, u64 page) {
  if (size > ~u64{0} - 2 * page - kHugePageSize) return 0;
  const u64 mapped = (size + page - 1) / page * page + page;
  return mapped <= static_cast<u64>(SIZE_MAX) - kHugePageSize ? mapped : 0;
}

// Under AddressSanitizer the bytes between a block's end and its last whole
// page are marked unusable, so that an overrun too small to reach the guard
// page is still reported; the mark is taken off before the pages go back.
void MarkSlack(u8* data, u64 size, u64 mapped, bool usable) {
#ifdef LUMETRA_ASAN
  const u64 slack = mapped - ReservedMemory::PageSize() - size;
  if (slack == 0) return;
  if (usable) {
    ASAN_UNPOISON_MEMORY_REGION(data + size, slack);
  } else {
    ASAN_POISON_MEMORY_REGION(data + size, slack);
  }
#else
  (void)data, (void)size, (void)mapped, (void)usable;
#endif
}

}  // namespace

ReservedMemory::ReservedMemory(u64 size, bool hugePages) {
  const u64 page = PageSize();
  const u64 mapped = MappedBytes(size, page);
  if (mapped == 0) return;
  const u64 blockPages = mapped - page;
  // A huge-page block takes room for one alignment step more and gives back
  // what lies before the boundary and behind the guard page.
  const u64 alignment = hugePages ? std::max(kHugePageSize, page) : page;
  const u64 reserved = mapped + (alignment - page);
  // MAP_NORESERVE: the block is address space only; the system commits a page
  // when it is first written.
  void* p = mmap(nullptr, static_cast<size_t>(reserved), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  u8* const start = static_cast<u8*>(p);
  const u64 head = (alignment - reinterpret_cast<uintptr_t>(start) % alignment) % alignment;
  u8* const base = start + head;
  const u64 tail = reserved - head - mapped;
  if (head != 0) munmap(start, static_cast<size_t>(head));
  if (tail != 0) munmap(base + mapped, static_cast<size_t>(tail));
  if (mprotect(base + blockPages, static_cast<size_t>(page), PROT_NONE) != 0) {
    munmap(base, static_cast<size_t>(mapped));
    return;
  }
  if (hugePages) AdviseHugePages(base, blockPages);
  MarkSlack(base, size, mapped, false);
  data_ = base;
  size_ = size;
}

u8* ReservedMemory::Detach() {
  size_ = 0;
  return std::exchange(data_, nullptr);
}

void ReservedMemory::Unmap(u8* data, u64 size) {
  const u64 mapped = MappedBytes(size, PageSize());
  if (!data || mapped == 0) return;
  MarkSlack(data, size, mapped, true);
  munmap(data, static_cast<size_t>(mapped));
}

ReservedMemory::~ReservedMemory() { Release(); }

ReservedMemory::ReservedMemory(ReservedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ReservedMemory& ReservedMemory::operator=(ReservedMemory&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ReservedMemory::Release() {
  Unmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace Vm::IC
