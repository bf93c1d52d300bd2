#pragma once
// The per-thread record of the last failing flat call, and its one writer.
#include <string>

#include "foundation/Types.h"

namespace Vm::LumetraC {

struct LastError {
  i32 code = 0;
  std::string message;  // at most 255 characters
  const char* sourceFile = nullptr;
  u32 sourceLine = 0xFFFFFFFF;
};

// The calling thread's record, a copy of the defaults until its first failure.
LastError& ThreadLastError();

}  // namespace Vm::LumetraC

// Formats the message (cut at 255 characters), stores code, message, file and
// line in the calling thread's record and returns code.
extern "C" int LumetraC_SetLastError(int code, const char* sourceFile, u32 sourceLine, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define LUMETRA_FAIL(code, ...) LumetraC_SetLastError((code), __FILE__, __LINE__, __VA_ARGS__)
