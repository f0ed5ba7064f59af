// The engine interface is deprecated in OpenSSL 3 but still the way to put the
// operating system's generator under RAND_bytes; silence the warnings here only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "zarn/zarn_capi_rand_engine.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <string>

#include "platform/rand_posix.h"
#include "rand_engine_internal.h"
#include "zarn/zarn_Log.h"

namespace zarn {

namespace {

// Result of a failed registration step when OpenSSL queued no error of its own.
constexpr int kRegistrationFailed = 2;

ENGINE* g_engine = nullptr;  // changed only under library_init()'s spin lock
std::atomic<bool> g_context{false};

int rand_seed(const void* buf, int num) {
    if (num < 0 || (buf == nullptr && num > 0)) {
        return 0;
    }
    return platform::random_add_seed(buf, static_cast<size_t>(num)) == 0 ? 1 : 0;
}

int rand_bytes(unsigned char* buf, int num) {
    if (num < 0 || (buf == nullptr && num > 0)) {
        return 0;
    }
    return platform::random_fill(buf, static_cast<size_t>(num)) == 0 ? 1 : 0;
}

int rand_add(const void* buf, int num, double /*entropy*/) {
    return rand_seed(buf, num);
}

int rand_status() {
    return 1;
}

RAND_METHOD g_rand_method = {
    rand_seed, rand_bytes, nullptr, rand_add, rand_bytes, rand_status,
};

int engine_init(ENGINE* /*e*/) {
    if (g_context.load(std::memory_order_acquire)) {
        return 1;
    }
    const int rc = platform::random_source_open();
    if (rc != 0) {
        ZARN_LOG(ZARN_LOG_ERROR, "Error acquiring crypto context: " << rc);
        return 0;
    }
    g_context.store(true, std::memory_order_release);
    return 1;
}

int engine_finish(ENGINE* /*e*/) {
    // The generator holds nothing to give back, so the release cannot fail.
    g_context.store(false, std::memory_order_release);
    return 1;
}

// Takes OpenSSL's earliest queued error, or kRegistrationFailed when none is
// queued, and writes its text after prefix.
int registration_error(const char* prefix) {
    const unsigned long code = ERR_get_error();
    char text[256] = "no OpenSSL error queued";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ZARN_LOG(ZARN_LOG_ERROR, prefix << text);
    const int result = static_cast<int>(code);
    return result != 0 ? result : kRegistrationFailed;
}

}  // namespace

bool capi_rand_context_held() {
    return g_context.load(std::memory_order_acquire);
}

int capi_rand_register() {
    if (g_engine != nullptr) {
        return 0;
    }
    ENGINE* engine = ENGINE_new();
    if (engine == nullptr) {
        return -1;
    }
    if (ENGINE_set_id(engine, "capi_rand") != 1 ||
        ENGINE_set_name(engine, "CryptoAPI random ENGINE") != 1 ||
        ENGINE_set_init_function(engine, engine_init) != 1 ||
        ENGINE_set_finish_function(engine, engine_finish) != 1 ||
        ENGINE_set_RAND(engine, &g_rand_method) != 1) {
        const int rc = registration_error("Error setting capi_rand engine parameter: ");
        ENGINE_free(engine);
        return rc;
    }
    if (ENGINE_add(engine) != 1) {
        const int rc = registration_error("Error adding capi_rand engine: ");
        ENGINE_free(engine);
        return rc;
    }
    if (ENGINE_register_RAND(engine) != 1) {
        const int rc = registration_error("Error registering capi_rand engine: ");
        ENGINE_remove(engine);
        ENGINE_free(engine);
        return rc;
    }
    // ENGINE_add took its own reference; ours is kept for the life of the process.
    g_engine = engine;
    return 0;
}

}  // namespace zarn
