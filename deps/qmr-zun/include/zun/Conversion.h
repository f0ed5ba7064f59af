#pragma once

#include <string>

#include "zun/ZUN_Export.h"

namespace ZUN {

// Narrow encodings the conversions understand. Any other value is refused.
// A fixed underlying type: callers may pass any int, and values other than
// these two are refused at run time rather than being undefined.
enum EncodingType : int { SYSTEM_CODE_PAGE = 0, UTF8 = 1 };

namespace ConvertDetail {

// Whole-string conversions between narrow text and wide text. Failures are thrown as
// std::runtime_error whose what() starts with the conversion layer's location, ": ".
ZUN_API std::string toNarrow(const std::wstring& text, EncodingType encoding);
// Converts up to the terminating NUL. A null pointer is refused.
ZUN_API std::wstring toWide(const char* text, EncodingType encoding);

}  // namespace ConvertDetail
}  // namespace ZUN
