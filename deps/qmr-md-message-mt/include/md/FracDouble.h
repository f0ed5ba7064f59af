#pragma once

#include <string>

#include "md/MD_Export.h"

namespace MD {

// Splits x into a whole part and a decimal fraction of at most 15 significant digits in all, so
// that a price prints as the short decimal it stands for (0.1 as 0.1): x = whole + num / denom,
// num carries the sign of the fraction, |num| < denom and num has no trailing zeros. Returns the
// number of decimal places (denom = 10^places); a value with no fraction gives num 0, denom 10
// and 1 place (written "whole.0"). NaN, the infinities and |x| >= 2^63 give whole = the smallest
// 64-bit value, num 0, denom 10.
MD_API int frac_double(double x, long long& whole, long long& num, long long& denom);

// The same within int range: -1 (outputs untouched) when the whole part does not fit in an int;
// more than 9 places are cut (not rounded) to 9.
MD_API int frac_double(double x, int& whole, int& num, int& denom);

// The decimal text of x from the 64-bit frac_double: "3.14159", "-0.5", "5.0".
MD_API std::string frac_double_to_string(double x);

}  // namespace MD
