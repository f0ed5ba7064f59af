#pragma once

// The base library is internal to libnvqqx_x64.so: nothing of it is exported.
// The macro stays so that a build of the base library as a library of its own
// can export its interface by defining it.
#ifndef ZARN_API
#define ZARN_API
#endif
