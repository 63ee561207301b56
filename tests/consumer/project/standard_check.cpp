// Built into the consumer program when the project asks for C++23: the engine's package asks
// for C++20 at least, so the program must still be compiled as C++23, with the engine's headers,
// the two a program running as release 3.90 adds among them.
#include "Tolvan.h"
#include "foundation/TolvanRelease.h"
#include "release390/TolvanRelease390.h"

static_assert(__cplusplus > 202002L, "the engine's package lowered the program's C++ standard");
