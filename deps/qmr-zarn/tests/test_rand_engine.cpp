// The operating-system random engine behind OpenSSL's random functions.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "rand_engine_internal.h"
#include "zarn/zarn_capi_rand_engine.h"
#include "zarn/zarn_once.h"

namespace {

// The RAND method of the registered engine.
const RAND_METHOD* engine_method() {
    ENGINE* e = ENGINE_by_id("capi_rand");
    if (e == nullptr) {
        return nullptr;
    }
    const RAND_METHOD* method = ENGINE_get_RAND(e);
    ENGINE_free(e);
    return method;
}

int count_engines_named(const char* id) {
    int n = 0;
    for (ENGINE* e = ENGINE_get_first(); e != nullptr; e = ENGINE_get_next(e)) {
        if (std::strcmp(ENGINE_get_id(e), id) == 0) {
            ++n;
        }
    }
    return n;
}

}  // namespace

// Each test runs in a process of its own, so this is the process's first random request.
TEST(RandEngine, RandBytesDrawsFromTheEngineRegisteredAtInitialisation) {
    ASSERT_EQ(zarn::library_init(), 0);
    EXPECT_FALSE(zarn::capi_rand_context_held()) << "nothing asked for random bytes yet";

    unsigned char buf[16] = {};
    ASSERT_EQ(RAND_bytes(buf, sizeof buf), 1);
    EXPECT_TRUE(zarn::capi_rand_context_held()) << "OpenSSL initialised the engine";

    const RAND_METHOD* method = engine_method();
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(RAND_get_rand_method(), method) << "OpenSSL's random functions use the engine";
    EXPECT_NE(RAND_get_rand_method(), RAND_OpenSSL());
}

TEST(RandEngine, SecondRegistrationCreatesNoSecondEngine) {
    ASSERT_EQ(zarn::library_init(), 0);
    EXPECT_EQ(zarn::capi_rand_register(), 0);
    EXPECT_EQ(zarn::capi_rand_register(), 0);
    EXPECT_EQ(count_engines_named("capi_rand"), 1);

    ENGINE* e = ENGINE_by_id("capi_rand");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(ENGINE_get_name(e)), "CryptoAPI random ENGINE");
    ENGINE_free(e);
    ENGINE* rand_engine = ENGINE_get_default_RAND();
    ASSERT_NE(rand_engine, nullptr) << "registered for RAND";
    EXPECT_STREQ(ENGINE_get_id(rand_engine), "capi_rand");
    ENGINE_finish(rand_engine);
}

TEST(RandEngine, MethodSlots) {
    ASSERT_EQ(zarn::library_init(), 0);
    const RAND_METHOD* m = engine_method();
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->seed, nullptr);
    ASSERT_NE(m->bytes, nullptr);
    ASSERT_NE(m->add, nullptr);
    ASSERT_NE(m->pseudorand, nullptr);
    ASSERT_NE(m->status, nullptr);
    EXPECT_EQ(m->cleanup, nullptr);

    EXPECT_EQ(m->status(), 1);

    // Seeding only reads the caller's bytes.
    std::vector<unsigned char> seed(64);
    for (size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<unsigned char>(i * 7);
    }
    const std::vector<unsigned char> before = seed;
    EXPECT_EQ(m->seed(seed.data(), static_cast<int>(seed.size())), 1);
    EXPECT_EQ(seed, before);
    EXPECT_EQ(m->add(seed.data(), static_cast<int>(seed.size()), 12.5), 1);
    EXPECT_EQ(seed, before);
    EXPECT_EQ(m->seed(nullptr, -1), 0) << "a negative length is refused";

    // Two draws of 64 bytes are different (a repeat has probability 2^-512).
    using Fill = int (*)(unsigned char*, int);
    for (Fill fill : {m->bytes, m->pseudorand}) {
        std::vector<unsigned char> a(64, 0), b(64, 0);
        EXPECT_EQ(fill(a.data(), static_cast<int>(a.size())), 1);
        EXPECT_EQ(fill(b.data(), static_cast<int>(b.size())), 1);
        EXPECT_NE(a, b);
        EXPECT_EQ(fill(a.data(), 0), 1);
        EXPECT_EQ(fill(nullptr, -5), 0);
    }
}

TEST(RandEngine, LargeRequestIsFilledWhole) {
    ASSERT_EQ(zarn::library_init(), 0);
    // Larger than one getrandom call returns at once, so short reads are joined.
    std::vector<unsigned char> big(1 << 26, 0);
    ASSERT_EQ(RAND_bytes(big.data(), static_cast<int>(big.size())), 1);
    // The last 4 KiB are not left as they were (all zero: probability 2^-32768).
    size_t zeros = 0;
    for (size_t i = big.size() - 4096; i < big.size(); ++i) {
        zeros += big[i] == 0 ? 1 : 0;
    }
    EXPECT_LT(zeros, 4096u);
}
