#pragma once

namespace zarn {

// Whether the engine's initialisation holds the operating-system random source.
bool capi_rand_context_held();

}  // namespace zarn
