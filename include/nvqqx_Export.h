#pragma once

// Marks the classes and functions of the consumer's exported interface; the
// rest of libnvqqx_x64.so is hidden.
#define NVQQX_API __attribute__((visibility("default")))
