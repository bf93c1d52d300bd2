#include "C/Source/LastError.h"

#include <cstdarg>
#include <cstdio>

namespace Vm::LumetraC {

namespace {
const LastError kPrototype{};
}

LastError& ThreadLastError() {
  thread_local LastError record = [] {
    LastError r = kPrototype;
    r.message.reserve(255);  // a later message never needs memory
    return r;
  }();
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
  try {
    record.message = buffer;
  } catch (...) {
    record.message.clear();  // no memory for the text: the code still stands
  }
  record.sourceFile = sourceFile;
  record.sourceLine = sourceLine;
  return code;
}
