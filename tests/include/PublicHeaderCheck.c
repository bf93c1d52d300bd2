/* Compiles the flat interface's public header as C, with nothing before it. */
#include "lumetra/LumetraC.h"

int lumetra_public_header_check_c(void) { return (int)sizeof(LumetraC_ConvertRequest) + (int)LumetraC_NoError; }
