#pragma once
// The memory the test process holds, for tests of what an operation commits.
#include <unistd.h>

#include <cstdio>

#include "foundation/Types.h"

namespace lumetra::test {

// Resident set of the process in bytes, from /proc/self/statm (its second
// field counts resident pages); all bits set when it cannot be read.
inline u64 ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0, resident = 0;
  const bool read = statm && std::fscanf(statm, "%llu %llu", &pages, &resident) == 2;
  if (statm) std::fclose(statm);
  return read ? resident * static_cast<u64>(sysconf(_SC_PAGESIZE)) : ~u64{0};
}

}  // namespace lumetra::test
