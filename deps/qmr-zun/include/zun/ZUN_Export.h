#pragma once

// The conversion layer is internal to libnvqqx_x64.so: nothing of it is
// exported unless a build defines the macro.
#ifndef ZUN_API
#define ZUN_API
#endif
