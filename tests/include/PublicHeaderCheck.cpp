// Compiles the public headers as C++, each with nothing before it.
#include "lumetra/LumetraC.h"

int LumetraPublicHeaderCheckCpp() { return static_cast<int>(sizeof(LumetraC_Bitmap)); }
