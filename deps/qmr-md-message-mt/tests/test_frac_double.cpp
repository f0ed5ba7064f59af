// The fraction helpers: a double as whole + num / denom with at most 15 significant digits, and
// its decimal text.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "md/FracDouble.h"

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
const double kBelowTwo63 = std::nextafter(kTwo63, 0.0);  // 9223372036854774784

TEST(FracDouble, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double x;
        long long whole, num, denom;
        int places;
        const char* text;
    } cases[] = {
        {3.14159, 3, 14159, 100000, 5, "3.14159"},
        {0.05, 0, 5, 100, 2, "0.05"},
        {-0.05, 0, -5, 100, 2, "-0.05"},
        {0.1, 0, 1, 10, 1, "0.1"},
        {-0.5, 0, -5, 10, 1, "-0.5"},
        {-2.5, -2, -5, 10, 1, "-2.5"},
        {1234.5, 1234, 5, 10, 1, "1234.5"},
        {5.0, 5, 0, 10, 1, "5.0"},
        {0.0, 0, 0, 10, 1, "0.0"},
        // The largest double below 3: the fraction rounds to a whole unit.
        {2.9999999999999996, 3, 0, 10, 1, "3.0"},
        {-2.9999999999999996, -3, 0, 10, 1, "-3.0"},
        // A fraction below the last kept place.
        {3 + 3e-15, 3, 0, 1000000000000000LL, 15, "3.000000000000000"},
        // Fifteen integer digits keep no decimal place: .7 moves the whole part away from zero.
        {-123456789012345.7, -123456789012346, 0, 10, 1, "-123456789012346.0"},
        {1e15, 1000000000000000LL, 0, 10, 1, "1000000000000000.0"},
        {kBelowTwo63, 9223372036854774784LL, 0, 10, 1, "9223372036854774784.0"},
        {-kBelowTwo63, -9223372036854774784LL, 0, 10, 1, "-9223372036854774784.0"},
        // Nothing beyond 64 bits is ever converted to an integer.
        {kTwo63, LLONG_MIN, 0, 10, 1, "-9223372036854775808.0"},
        {-kTwo63, LLONG_MIN, 0, 10, 1, "-9223372036854775808.0"},
        {1e300, LLONG_MIN, 0, 10, 1, "-9223372036854775808.0"},
        {inf, LLONG_MIN, 0, 10, 1, "-9223372036854775808.0"},
        {-inf, LLONG_MIN, 0, 10, 1, "-9223372036854775808.0"},
        {nan, LLONG_MIN, 0, 10, 1, "-9223372036854775808.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        long long whole = 7, num = 7, denom = 7;
        EXPECT_EQ(MD::frac_double(c.x, whole, num, denom), c.places);
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(denom, c.denom);
        EXPECT_EQ(MD::frac_double_to_string(c.x), c.text);
    }
}

TEST(FracDouble, IntForm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x;
        int result;
        int whole, num, denom;
    } cases[] = {
        {0.05, 2, 0, 5, 100},
        {-2.5, 1, -2, -5, 10},
        // Thirteen places in the 64-bit form: the first nine are kept, cut, not rounded.
        {0.1234567891234, 9, 0, 123456789, 1000000000},
        {0.9876543219876, 9, 0, 987654321, 1000000000},
        {2147483647.5, 1, 2147483647, 5, 10},
        {-2147483648.25, 2, -2147483648, -25, 100},
        // The whole part does not fit: -1, outputs untouched.
        {3e9, -1, 1, 2, 3},
        {2147483648.0, -1, 1, 2, 3},
        {nan, -1, 1, 2, 3},
        {kTwo63, -1, 1, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        int whole = 1, num = 2, denom = 3;
        EXPECT_EQ(MD::frac_double(c.x, whole, num, denom), c.result);
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(num, c.num);
        EXPECT_EQ(denom, c.denom);
    }
}

}  // namespace
