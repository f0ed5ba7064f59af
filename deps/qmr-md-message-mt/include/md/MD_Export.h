#pragma once

// The message library is part of the exported interface of libnvqqx_x64.so;
// everything else in that library is hidden.
#define MD_API __attribute__((visibility("default")))
// A member of an exported class that only the library itself calls.
#define MD_LOCAL __attribute__((visibility("hidden")))
