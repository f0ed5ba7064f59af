/*
 * Wraps an unsigned 64-bit nanosecond count, converting to and from coarser units and comparing by
 * plain number.
 */
#pragma once

#include "md/MD_Export.h"

namespace MD {

// Nanoseconds since 1970 (the EPOCH_NSEC field type). Eight bytes, no heap.
class MD_API MD_EpochNS {
public:
    MD_EpochNS() = default;
    explicit MD_EpochNS(unsigned long long ns) : m_ns(ns) {}

    unsigned long long get() const { return m_ns; }
    // Integer division drops the remainder: 1999 ns gives 1 us, and setting that back gives 1000
    // ns.
    unsigned long long get_us() const { return m_ns / 1000ULL; }
    unsigned long long get_ms() const { return m_ns / 1000000ULL; }
    unsigned long long get_s() const { return m_ns / 1000000000ULL; }

    void set(unsigned long long ns) { m_ns = ns; }
    // The product wraps modulo 2^64 without a report. For set_s the largest argument that still
    // fits is 18446744073.
    void set_us(unsigned long long us) { m_ns = us * 1000ULL; }
    void set_ms(unsigned long long ms) { m_ns = ms * 1000000ULL; }
    void set_s(unsigned long long s) { m_ns = s * 1000000000ULL; }

    bool operator==(const MD_EpochNS& o) const { return m_ns == o.m_ns; }
    bool operator!=(const MD_EpochNS& o) const { return m_ns != o.m_ns; }
    bool operator<(const MD_EpochNS& o) const { return m_ns < o.m_ns; }
    bool operator<=(const MD_EpochNS& o) const { return m_ns <= o.m_ns; }
    bool operator>(const MD_EpochNS& o) const { return m_ns > o.m_ns; }
    bool operator>=(const MD_EpochNS& o) const { return m_ns >= o.m_ns; }

private:
    unsigned long long m_ns = 0;
};

}  // namespace MD
