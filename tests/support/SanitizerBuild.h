#pragma once

// Whether this test program is built with AddressSanitizer or ThreadSanitizer, which slow the
// engine and the test servers several times over: tests of many subscriptions take fewer then,
// so that they stay within the time the others take.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define NVQQX_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define NVQQX_TEST_SANITIZER 1
#endif
#endif

namespace Norvane::Quessel::test_support {

#ifdef NVQQX_TEST_SANITIZER
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

}  // namespace Norvane::Quessel::test_support
