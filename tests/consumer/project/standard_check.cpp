// Built into the consumer program when the project asks for C++23: the engine's package asks
// for C++20 at least, so the program must still be compiled as C++23, with the engine's headers.
#include "Tolvan.h"

static_assert(__cplusplus > 202002L, "the engine's package lowered the program's C++ standard");
