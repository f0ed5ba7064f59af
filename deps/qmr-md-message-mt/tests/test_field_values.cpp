/*
 * Exercises the value types a message field can hold: a date-time packed into one 64-bit word, a
 * nanosecond count, the markers for absent values, a byte holder, and the variant that can carry
 * such values under a type tag. The scalar types are checked through round trips, unit conversions
 * and values at the edge of their range. The variant tests then store those types, read them back
 * through the typed accessors and compare pointers to tell a deep copy from shared storage. Each
 * test builds its own objects, so none relies on another having run first.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <sstream>
#include <string>
#include <typeinfo>

#include "VariantAccess.h"
#include "md/BadVariantCast.h"
#include "md/BufferHolder.h"
#include "md/FieldType.h"
#include "md/MD_DateTime.h"
#include "md/MD_EpochNS.h"
#include "md/MD_Variant.h"
#include "md/NA.h"

using MD::MD_DateTime;
using MD::MD_EpochNS;
using MD::MD_Variant;

namespace {

// One constructor input with the results expected back. The date and time have separate expected
// values because bits outside their fields are lost; the offset has none, since its full 16-bit
// range must come back unchanged.
struct DateTimeCase {
    const char* label;
    int yyyymmdd;
    int time;
    short offset;
    int date;  // what date() gives back
    int timeBack;
};

// The year is kept as an 8-bit count from 1900: 2155 gives 255 and fits, while 2156 gives 256,
// which wraps to 0 and reads back as 1900. Month and day are not checked against the calendar, so
// month 13 survives.
TEST(DateTimeTest, PacksAndUnpacksWithinItsBitFields) {
    const DateTimeCase cases[] = {
        {"ordinary", 20220915, 34200123, -240, 20220915, 34200123},
        {"year wraps after 256 years", 21560915, 7, 0, 19000915, 7},
        {"last year that fits", 21551231, 0, 60, 21551231, 0},
        {"month 13 kept in 4 bits, day 31 in 5", 20221331, 1, 0, 20221331, 1},
        {"time cut to 28 bits", 20000101, (1 << 28) + 5, 0, 20000101, 5},
        {"largest time", 20000101, (1 << 28) - 1, 0, 20000101, (1 << 28) - 1},
        {"extreme offsets", 19000101, 0, 32767, 19000101, 0},
        {"smallest offset", 19991231, 0, -32768, 19991231, 0},
    };
    for (const DateTimeCase& c : cases) {
        const MD_DateTime dt(c.yyyymmdd, c.time, c.offset);
        EXPECT_EQ(dt.date(), c.date) << c.label;
        EXPECT_EQ(dt.time(), c.timeBack) << c.label;
        EXPECT_EQ(dt.exch_gmt_offset(), c.offset) << c.label;
    }
}

TEST(DateTimeTest, SerializedFormIsTheLittleEndianWord) {
    // time 5, day 15 (bits 28-32), month 9 (33-36), year 2022 - 1900 = 122 (37-44),
    // offset -240 sign-extended from bit 45.
    const MD_DateTime dt(20220915, 5, -240);
    // Byte 4 mixes three fields: the top bit of day 15 (0), month 9 shifted by one (0x12) and the
    // low three bits of year 122 (010, giving 0x40), together 0x52. Byte 5 holds the rest of the
    // year, 122 >> 3 = 0x0F, below the three lowest offset bits, which are zero for -240. The
    // remaining offset bits, -240 >> 3 = -30, give 0xE2 0xFF.
    const unsigned char expected[8] = {0x05, 0x00, 0x00, 0xF0, 0x52, 0x0F, 0xE2, 0xFF};
    char out[8];
    MD_DateTime::serialize(out, dt);
    EXPECT_EQ(std::memcmp(out, expected, 8), 0);

    MD_DateTime back;
    MD_DateTime::deserialize(back, out);
    EXPECT_EQ(back.word(), dt.word());
    EXPECT_EQ(back.date(), 20220915);
    EXPECT_EQ(back.exch_gmt_offset(), -240);
}

TEST(DateTimeTest, Printing) {
    std::ostringstream os;
    // A default value has all its fields zero, and year 0 counts from 1900, hence 19000000 with
    // month and day 0.
    os << MD_DateTime() << "|" << MD_DateTime(20220915, 34200000, -240);
    EXPECT_EQ(os.str(), "19000000 0 (0)|20220915 34200000 (-240)");
}

TEST(EpochNSTest, UnitsDiscardTheRemainder) {
    MD_EpochNS e;
    e.set(999999999ULL);
    EXPECT_EQ(e.get_s(), 0u);
    EXPECT_EQ(e.get_ms(), 999u);
    EXPECT_EQ(e.get_us(), 999999u);
    e.set(999999ULL);
    EXPECT_EQ(e.get_ms(), 0u);
    e.set(1663200000123456789ULL);
    EXPECT_EQ(e.get_s(), 1663200000u);
    EXPECT_EQ(e.get_ms(), 1663200000123u);
    EXPECT_EQ(e.get_us(), 1663200000123456u);
}

TEST(EpochNSTest, SettersScaleAndWrap) {
    MD_EpochNS a, b, c;
    a.set_ms(2);
    b.set_us(2000);
    c.set(2000000);
    // 2 ms, 2000 us and 2000000 ns are the same count, so the unit used to set a value leaves no
    // trace in comparisons.
    EXPECT_TRUE(a == b && b == c);
    a.set_s(3);
    EXPECT_EQ(a.get(), 3000000000ULL);
    // A product that does not fit wraps in unsigned 64-bit arithmetic.
    a.set_s(18446744074ULL);
    EXPECT_EQ(a.get(), 18446744074ULL * 1000000000ULL);
    // 18446744074000000000 exceeds 2^64 by 290448384, and that remainder is what is stored: less
    // than one second.
    EXPECT_LT(a.get(), 1000000000ULL);
}

TEST(EpochNSTest, ComparesAsUnsigned) {
    // 2^63 has only the top bit set. Read as a signed number it would be negative and sort below
    // 1, so these checks fail if the comparison ever becomes signed.
    const MD_EpochNS big(1ULL << 63), small(1);
    EXPECT_TRUE(small < big);
    EXPECT_TRUE(small <= big);
    EXPECT_TRUE(big > small);
    EXPECT_TRUE(big >= small);
    EXPECT_TRUE(big != small);
    EXPECT_FALSE(big == small);
    EXPECT_TRUE(big >= MD_EpochNS(1ULL << 63));
    EXPECT_FALSE(big < MD_EpochNS(1ULL << 63));
}

TEST(NATest, Markers) {
    EXPECT_EQ(MD::GetNA<short>(), -32768);
    // Written as a subtraction because 2147483648 does not fit an int, so negating it directly
    // would give a wider type.
    EXPECT_EQ(MD::GetNA<int>(), -2147483647 - 1);
    EXPECT_EQ(MD::GetNA<long long>(), -9223372036854775807LL - 1);
    EXPECT_EQ(MD::GetNA<float>(), -1e22f);
    EXPECT_EQ(MD::GetNA<double>(), -1e22);
    EXPECT_EQ(MD::GetNA<std::string>(), "@NA");
    // One process-wide object per type.
    EXPECT_EQ(&MD::GetNA<std::string>(), &MD::GetNA<std::string>());
}

TEST(NATest, Tests) {
    EXPECT_TRUE(MD::IsNA<short>(-32768));
    EXPECT_FALSE(MD::IsNA<short>(-32767));
    EXPECT_TRUE(MD::IsNA<int>(-2147483647 - 1));
    EXPECT_FALSE(MD::IsNA<int>(0));
    EXPECT_TRUE(MD::IsNA<long long>(-9223372036854775807LL - 1));
    EXPECT_FALSE(MD::IsNA<long long>(-9223372036854775807LL));
    EXPECT_TRUE(MD::IsNA<float>(-1e22f));
    EXPECT_FALSE(MD::IsNA<float>(-9.99e21f));
    EXPECT_TRUE(MD::IsNA<double>(-1e22));
    // A few representable steps below the marker. Together with the float case just above its
    // marker, this pins the test to equality rather than a threshold.
    EXPECT_FALSE(MD::IsNA<double>(-1e22 * (1 + 1e-15)));
    EXPECT_TRUE(MD::IsNA<std::string>("@NA"));
    EXPECT_FALSE(MD::IsNA<std::string>("@NA "));
    EXPECT_FALSE(MD::IsNA<std::string>("@N"));
}

TEST(VariantTest, FixedSizeSetters) {
    MD_Variant v;
    // -1 is the tag of a variant that holds nothing.
    EXPECT_EQ(v.type(), -1);
    v.set('Q');
    EXPECT_EQ(v.type(), MD::CHAR);
    EXPECT_EQ(v.asChar(), 'Q');
    v.set(-7);
    EXPECT_EQ(v.type(), MD::INT);
    EXPECT_EQ(v.asInt(), -7);
    v.set(-5000000000LL);
    EXPECT_EQ(v.type(), MD::INT64);
    EXPECT_EQ(v.asInt64(), -5000000000LL);
    v.set(1.5f);
    EXPECT_EQ(v.type(), MD::FLOAT);
    EXPECT_EQ(v.asFloat(), 1.5f);
    v.set(2.25);
    EXPECT_EQ(v.type(), MD::DOUBLE);
    EXPECT_EQ(v.asDouble(), 2.25);
    v.set(MD_EpochNS(1663200000123456789ULL));
    EXPECT_EQ(v.type(), MD::EPOCH_NSEC);
    EXPECT_EQ(v.asEpochNS().get(), 1663200000123456789ULL);

    const MD_Variant copy(v);
    EXPECT_EQ(copy.type(), MD::EPOCH_NSEC);
    // The nanosecond count can also be read as a plain 64-bit integer. The pointer accessors below
    // return null when the variant holds another type, so callers can probe with them.
    EXPECT_EQ(copy.asUInt64(), 1663200000123456789ULL);
    EXPECT_EQ(copy.asString(), nullptr);
    EXPECT_EQ(copy.asBuffer(), nullptr);
    EXPECT_EQ(copy.asDateTime(), nullptr);
    EXPECT_EQ(copy.asMap(), nullptr);
}

TEST(VariantTest, StringCopiesAreIndependent) {
    MD_Variant first;
    first.set(std::string("XYZ"));
    {
        // The inner scope destroys both copies before the original is read again; if they shared
        // its string, that read would touch freed memory.
        MD_Variant copy(first);
        ASSERT_NE(copy.asString(), nullptr);
        EXPECT_NE(copy.asString(), first.asString());
        EXPECT_EQ(*copy.asString(), "XYZ");
        MD_Variant assigned;
        assigned = first;
        EXPECT_EQ(*assigned.asString(), "XYZ");
    }
    EXPECT_EQ(*first.asString(), "XYZ");

    // Setting a variant from its own string, and assigning it to itself, keep the value.
    first.set(*first.asString());
    EXPECT_EQ(*first.asString(), "XYZ");
    MD_Variant& alias = first;
    first = alias;
    EXPECT_EQ(*first.asString(), "XYZ");

    // Assigning an INT over it frees the string (the leak checker of the sanitizer build
    // would see it otherwise) and leaves no string behind.
    MD_Variant number;
    number.set(42);
    first = number;
    EXPECT_EQ(first.type(), MD::INT);
    EXPECT_EQ(first.asInt(), 42);
    EXPECT_EQ(first.asString(), nullptr);
}

TEST(VariantTest, GetChar) {
    MD_Variant v;
    v.set('c');
    EXPECT_EQ(v.getChar(), 'c');
    v.set(std::string("XYZ"));
    EXPECT_EQ(v.getChar(), 'X');

    // Three values with no character to give: a string without a first one, an INT that is not
    // converted although 65 is the code of 'A', and a variant holding nothing.
    MD_Variant emptyString, number, empty;
    emptyString.set(std::string());
    number.set(65);
    for (const MD_Variant* bad : {&emptyString, &number, &empty}) {
        try {
            bad->getChar();
            // ADD_FAILURE lets the loop go on to the remaining variants, where FAIL would leave
            // the test.
            ADD_FAILURE() << "no exception for type " << bad->type();
        } catch (const std::bad_cast& e) {
            EXPECT_NE(dynamic_cast<const MD::BadVariantCast*>(&e), nullptr);
            EXPECT_STREQ(e.what(), "Dynamic Typing Error: bad variant cast");
        }
    }
}

TEST(VariantTest, BufferHoldsItsOwnBytes) {
    char bytes[5] = {'a', '\0', 'b', '\xff', 'c'};
    MD_Variant v;
    v.set(bytes, sizeof bytes);
    // Changing the source after set shows that the variant took a copy.
    bytes[0] = 'Z';
    EXPECT_EQ(v.type(), MD::BUFFER);
    ASSERT_NE(v.asBuffer(), nullptr);
    ASSERT_EQ(v.asBuffer()->size(), 5u);
    // The length is passed explicitly because the zero byte would otherwise end the string. The
    // literal is split before "c" because c is a hex digit and would be read as part of the \xff
    // escape.
    EXPECT_EQ(std::string(v.asBuffer()->data(), 5), std::string("a\0b\xff"
                                                                "c",
                                                                5));

    MD_Variant copy(v);
    ASSERT_NE(copy.asBuffer(), v.asBuffer());
    EXPECT_NE(copy.asBuffer()->data(), v.asBuffer()->data());
    EXPECT_EQ(std::string(copy.asBuffer()->data(), 5), std::string(v.asBuffer()->data(), 5));

    // No source bytes: a holder that keeps none, and copies of it keep none either.
    MD_Variant none;
    // The stated length of 16 is dropped when there is no source pointer, so data and size stay
    // consistent.
    none.set(nullptr, 16);
    ASSERT_NE(none.asBuffer(), nullptr);
    EXPECT_EQ(none.asBuffer()->data(), nullptr);
    EXPECT_EQ(none.asBuffer()->size(), 0u);
    const MD_Variant noneCopy(none);
    EXPECT_EQ(noneCopy.asBuffer()->data(), nullptr);
    EXPECT_EQ(noneCopy.asBuffer()->size(), 0u);
}

TEST(VariantTest, DateTimeIsAHeapCopy) {
    MD_Variant v;
    v.set(MD_DateTime(20220915, 5, -240));
    EXPECT_EQ(v.type(), MD::DATETIME);
    const MD_Variant copy(v);
    ASSERT_NE(copy.asDateTime(), nullptr);
    EXPECT_NE(copy.asDateTime(), v.asDateTime());
    EXPECT_EQ(copy.asDateTime()->date(), 20220915);
    EXPECT_EQ(copy.asDateTime()->exch_gmt_offset(), -240);
}

TEST(VariantTest, FoldedIntMapIsCopiedDeeply) {
    typedef MD::VariantAccess::FoldedIntMap Map;
    // Allocated with new because adoptMap hands this very object to the variant, which deletes it
    // later; the test must not delete it as well.
    Map* map = new Map;
    MD_Variant key, value;
    key.set(std::string("k1"));
    value.set("payload", 7);
    (*map)[key] = value;
    // The same two variants are refilled for the second entry. This works because the map stores
    // copies, and keys of different types can sit side by side in it.
    key.set(3);
    value.set(MD_DateTime(20000101, 1, 0));
    (*map)[key] = value;

    MD_Variant* original = new MD_Variant;
    MD::VariantAccess::adoptMap(*original, map);
    EXPECT_EQ(original->type(), MD::FOLDED_INT);
    EXPECT_EQ(original->asMap(), map);

    MD_Variant copy(*original);
    delete original;  // frees the map with every key and value in it
    const Map* copied = static_cast<const Map*>(copy.asMap());
    ASSERT_NE(copied, nullptr);
    ASSERT_EQ(copied->size(), 2u);
    // Keys are found by type and value, so a freshly built variant matches the stored key.
    MD_Variant lookup;
    lookup.set(std::string("k1"));
    ASSERT_EQ(copied->count(lookup), 1u);
    EXPECT_EQ(std::string(copied->at(lookup).asBuffer()->data(), 7), "payload");
    lookup.set(3);
    EXPECT_EQ(copied->at(lookup).asDateTime()->date(), 20000101);

    MD_Variant other;
    other = copy;
    EXPECT_NE(other.asMap(), copy.asMap());
    other.set(1.0);  // frees its map
    EXPECT_EQ(other.asMap(), nullptr);
}

TEST(VariantTest, ResetEmptiesTheVariant) {
    MD_Variant v;
    v.set(std::string("text"));
    v.reset();
    EXPECT_EQ(v.type(), -1);
    EXPECT_EQ(v.asString(), nullptr);
    v.reset();  // nothing left to free
    EXPECT_EQ(v.type(), -1);
}

TEST(BufferHolderTest, CopiesTheBytes) {
    const char bytes[3] = {'x', 'y', 'z'};
    // The size comes first here, the reverse of the variant's set, which takes the bytes first.
    const MD::BufferHolder holder(3, bytes);
    EXPECT_NE(holder.data(), bytes);
    EXPECT_EQ(std::string(holder.data(), holder.size()), "xyz");
    const MD::BufferHolder copy(holder);
    EXPECT_NE(copy.data(), holder.data());
    EXPECT_EQ(std::string(copy.data(), copy.size()), "xyz");
    // A length of zero is valid even with a non-null source.
    const MD::BufferHolder empty(0, bytes);
    EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
