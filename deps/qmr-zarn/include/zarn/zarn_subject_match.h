#pragma once

#include "zarn/zarn_Export.h"

namespace zarn {

// Dotted pattern match: in the pattern an element starting with '*' stands for exactly one
// element of the subject, '>' for one or more, '+' for zero or more; other elements compare
// byte for byte.
ZARN_API bool subject_match(const char* subject, const char* pattern);

// True when text matches one of the '|'-separated patterns of filter.
ZARN_API bool match_alternatives(const char* text, const char* filter);

}  // namespace zarn
