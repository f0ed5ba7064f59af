#include "md/FracDouble.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace MD {

namespace {

// Significant decimal digits a double carries.
constexpr int kPrecision = 15;

constexpr long long kPow10[19] = {1LL,
                                  10LL,
                                  100LL,
                                  1000LL,
                                  10000LL,
                                  100000LL,
                                  1000000LL,
                                  10000000LL,
                                  100000000LL,
                                  1000000000LL,
                                  10000000000LL,
                                  100000000000LL,
                                  1000000000000LL,
                                  10000000000000LL,
                                  100000000000000LL,
                                  1000000000000000LL,
                                  10000000000000000LL,
                                  100000000000000000LL,
                                  1000000000000000000LL};

// |v| for a v that is never the smallest 64-bit value.
unsigned long long magnitude(long long v) {
    return v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
}

// Number of decimal digits of v, minus one (0 for v < 10).
int digits_minus_one(unsigned long long v) {
    int d = 0;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

// Floor of a / b for b > 0.
long long floor_div(long long a, long long b) {
    const long long q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

int frac_double(double x, long long& whole, long long& num, long long& denom) {
    // Converting NaN, an infinity or a value beyond 64 bits to an integer is undefined: such
    // values are told apart before any conversion.
    if (!(std::fabs(x) < 9223372036854775808.0)) {
        whole = LLONG_MIN;
        num = 0;
        denom = 10;
        return 1;
    }
    whole = static_cast<long long>(x);  // toward zero
    const long long d =
        static_cast<long long>((x - static_cast<double>(whole)) * kPow10[kPrecision]);
    if (magnitude(whole) >= static_cast<unsigned long long>(kPow10[kPrecision]) || d == 0) {
        num = 0;
        denom = 10;
        return 1;
    }
    // The whole part's digits leave kPrecision - n places for the fraction.
    const long long e = kPow10[digits_minus_one(magnitude(whole)) + 1];
    // Nearest multiple of e, halves toward positive infinity.
    const long long m = e * floor_div(d + e / 2, e);
    long long l = m;
    while (l != 0 && l % 10 == 0) {
        l /= 10;
    }
    const int places = kPrecision - digits_minus_one(magnitude(m)) + digits_minus_one(magnitude(l));
    if (places == 0) {
        // The fraction rounded to a whole unit.
        whole += l > 0 ? 1 : -1;
        num = 0;
        denom = 10;
        return 1;
    }
    num = l;
    denom = kPow10[places];
    return places;
}

int frac_double(double x, int& whole, int& num, int& denom) {
    long long w = 0;
    long long n = 0;
    long long d = 0;
    int places = frac_double(x, w, n, d);
    if (w < INT_MIN || w > INT_MAX) {
        return -1;
    }
    if (places > 9) {
        n /= kPow10[places - 9];
        d /= kPow10[places - 9];
        places = 9;
    }
    whole = static_cast<int>(w);
    num = static_cast<int>(n);
    denom = static_cast<int>(d);
    return places;
}

std::string frac_double_to_string(double x) {
    long long whole = 0;
    long long num = 0;
    long long denom = 0;
    const int places = frac_double(x, whole, num, denom);
    char buffer[64];
    if ((whole >= 0 && num >= 0) || whole == LLONG_MIN) {
        std::snprintf(buffer, sizeof buffer, "%lld.%0*lld", whole, places, num);
    } else {
        // Negative: the sign once, in front, whatever part carries it.
        std::snprintf(buffer, sizeof buffer, "-%llu.%0*llu", magnitude(whole), places,
                      magnitude(num));
    }
    return buffer;
}

}  // namespace MD
