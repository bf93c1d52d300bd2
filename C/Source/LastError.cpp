#include "C/Source/LastError.h"

#include <cstdarg>
#include <cstdio>

namespace Vm::LumetraC {

namespace {
const LastError kPrototype{};
}

LastError& ThreadLastError() {
  thread_local LastError record = kPrototype;
  return record;
}

}  // namespace Vm::LumetraC

extern "C" int LumetraC_SetLastError(int code, const char* sourceFile, u32 sourceLine, const char* format, ...) {
  char buffer[256] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  Vm::LumetraC::LastError& record = Vm::LumetraC::ThreadLastError();
  record.code = code;
  record.message = buffer;
  record.sourceFile = sourceFile;
  record.sourceLine = sourceLine;
  return code;
}
