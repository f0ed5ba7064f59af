#pragma once

// The one way in to RapidJSON for the JSON messages.
//
// RapidJSON 1.1's internal stacks (reader, document and writer) start out as
// null pointers and compare null + n against their end before the first
// allocation. The comparison is harmless, but clang's undefined-behaviour
// sanitizer stops on it, so that check is switched off for RapidJSON's own
// functions only; everything else stays checked. The standard headers that
// RapidJSON uses come first so that the switch does not reach them.
#include <cassert>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#if defined(__clang__)
#pragma clang attribute pop
#endif
