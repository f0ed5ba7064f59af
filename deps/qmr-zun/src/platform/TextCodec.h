#pragma once

// The code-page service under the conversion layer: UTF-8 narrow text (the system code
// page is UTF-8 here) to and from UTF-32 wide text (wchar_t is 32-bit).
//
// Both functions follow the same contract: with a null output they only count the output
// units; otherwise they write at most out_capacity units. They return the number of units
// (never NUL-terminated), or 0 with *error set to one of the codes below. Invalid input
// never fails: each ill-formed sequence becomes U+FFFD (as '\xEF\xBF\xBD' in narrow text).
namespace ZUN {
namespace platform {

constexpr int kErrorInsufficientBuffer = 122;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorInvalidFlags = 1004;
constexpr int kErrorNoUnicodeTranslation = 1113;

int wideToNarrow(const wchar_t* in, int in_length, char* out, int out_capacity, int* error);
int narrowToWide(const char* in, int in_length, wchar_t* out, int out_capacity, int* error);

}  // namespace platform
}  // namespace ZUN
