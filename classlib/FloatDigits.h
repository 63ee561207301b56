// FloatDigits.h: the decimal digits of an Extended value, correctly rounded, without the C library.
//
// Both routines work from the exact binary value of |Value| (the sign is ignored: callers write
// their own), round once to the requested place, and break an exact half-way case to the even
// digit. That is the text std::to_chars(long double, scientific|fixed, precision) writes, digit
// for digit, for every finite value from the smallest denormal to the largest finite one and for
// any precision; neither the C library's locale nor printf is involved.
//
// The common case (a 64-bit mantissa times or divided by a power of ten up to 10^27, where the
// result fits 64 bits) is decided exactly in 128-bit integers and allocates nothing; everything
// else takes an exact big-integer path on the stack. NaN and infinities are not numbers here:
// callers handle them first.
//
// Threads: pure functions.
#pragma once

#include <string>

namespace tolvan {

// Writes the Precision (>= 1) significant digits of |Value| to Digits and returns the decimal
// exponent of the first one: 1234.5 at 3 digits gives "123" and 3. A value that rounds up to the
// next power of ten gives "100..." and the exponent above. Zero gives Precision zeros and 0.
int ScientificDigits(long double Value, int Precision, char* Digits);

// Appends |Value| rounded to Decimals (>= 0) places: its integer digits (at least one), then,
// when Decimals > 0, a '.' and exactly Decimals digits.
void AppendFixedDigits(std::string& Out, long double Value, int Decimals);

} // namespace tolvan
