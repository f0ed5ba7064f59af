#pragma once

namespace zarn {

// Builds the OpenSSL engine "capi_rand", whose random method draws from the
// operating system's cryptographic generator, and registers it as a RAND
// implementation (registered only, not made the default engine). OpenSSL picks
// it at its first random request made after this call. 0 on success or when the
// engine exists already; -1 when no engine object could be made; otherwise the
// OpenSSL error code of the step that failed. Called by library_init().
int capi_rand_register();

}  // namespace zarn
