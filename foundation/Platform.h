#pragma once
// Small operating-system layer: clock, calendar time, thread ids, one-time
// initialisation and file streams by narrow or wide path.
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "foundation/Types.h"

namespace Vm::IC {

// System clock in 100-nanosecond ticks since 1970-01-01 00:00 UTC.
i64 SystemTimeTicks();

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
// reads nothing useful.
std::FILE* OpenFile(const std::string& path, const char* mode);
std::FILE* OpenFile(const std::wstring& path, const wchar_t* mode);

}  // namespace Vm::IC
