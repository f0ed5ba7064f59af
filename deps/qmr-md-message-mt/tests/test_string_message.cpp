// The keyed string message: ordered text pairs, their serialized bytes and their rendering.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "md/MD_StringMessage.h"

namespace {

using MD::MD_StringMessage;
// Unsigned elements keep values such as 0xEE and 0xff positive, so they compare equal to the
// integer literals used in the checks.
typedef std::vector<unsigned char> Bytes;

// The 18 bytes that precede the records, and all that an empty message serializes to. Byte 0 must
// be 5 and byte 3 belongs to the version, which is 0; deserialize refuses other values there.
Bytes header() {
    Bytes h(18, 0);
    h[0] = 5;
    return h;
}

// serialize gets only a pointer and no capacity, so the caller must provide at least size() bytes.
// The guard bytes show that size() is not too small for what is written.
Bytes serialized(const MD_StringMessage& m) {
    Bytes out(m.size() + 4, 0xEE);  // guard bytes after the end
    EXPECT_TRUE(m.serialize(out.data()));
    for (size_t i = m.size(); i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xEE) << "wrote past size()";
    }
    // Drops the guard bytes so that callers can compare the result with the exact expected bytes.
    out.resize(m.size());
    return out;
}

std::string rendered(const MD_StringMessage& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

// The vector starts with an entry on purpose: the expected lists lack "stale", which proves that
// get_keys replaces the contents instead of adding to them.
std::vector<std::string> keys(const MD_StringMessage& m) {
    std::vector<std::string> k = {"stale"};
    m.get_keys(k);
    return k;
}

// For an empty vector data() may be null, so the "nothing at all" cases also cover a null pointer
// with length 0.
bool load(MD_StringMessage& m, const Bytes& b, bool append) {
    return m.deserialize(b.data(), b.size(), append);
}

// The left side is taken by value, so a shared array such as ab can be extended for one case
// without changing it for the others.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StringMessage, EmptyMessage) {
    MD_StringMessage m;
    EXPECT_EQ(m.size(), 18u);
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(serialized(m), header());
    EXPECT_EQ(rendered(m), "[  ]");
    EXPECT_EQ(MD_StringMessage::SERIALIZATION_VERSION, 0);
}

// B is set before A, so sorted output would fail here. Each record is a two-byte key length with
// the high byte first, the key, a two-byte value length and the value.
TEST(StringMessage, BytesFollowInsertionOrder) {
    MD_StringMessage m;
    EXPECT_TRUE(m.set(std::string("B"), std::string("22")));
    EXPECT_TRUE(m.set("A", "1"));
    // The 4 in each term is the two length fields: 18 + 7 + 6 = 31 bytes.
    EXPECT_EQ(m.size(), 18u + (1 + 2 + 4) + (1 + 1 + 4));
    const Bytes records = {0, 1, 'B', 0, 2, '2', '2', 0, 1, 'A', 0, 1, '1'};
    EXPECT_EQ(serialized(m), header() + records);
    EXPECT_EQ(rendered(m), "[ {(B|22)}, {(A|1)} ]");
    EXPECT_EQ(keys(m), (std::vector<std::string>{"B", "A"}));

    // A length above 255 uses the high byte; binary bytes pass unchanged.
    MD_StringMessage big;
    big.set("K", std::string(300, '\0'));
    const Bytes b = serialized(big);
    // 300 is 1 * 256 + 44, which gives the value length bytes 1 and 44.
    const Bytes lengths = {0, 1, 'K', 1, 44};
    // Skips the 18 header bytes and takes the next five: key length, key and value length.
    EXPECT_EQ(Bytes(b.begin() + 18, b.begin() + 23), lengths);
}

TEST(StringMessage, SetAppendPrependAndErase) {
    MD_StringMessage m;
    m.set("K", "x");
    m.set("L", "l");
    m.set("K", "y");  // replaced in place
    EXPECT_EQ(rendered(m), "[ {(K|y)}, {(L|l)} ]");
    EXPECT_EQ(m.size(), 18u + 6 + 6);

    // Every case starts from {(K|a)}. A '\0' separator means that nothing is put between the
    // parts, and a key that is new gets the bare text without the separator.
    const struct {
        const char* what;
        std::function<void(MD_StringMessage&)> change;
        const char* expected;
    } cases[] = {
        {"append with a separator", [](MD_StringMessage& s) { s.append("K", "b", ','); },
         "[ {(K|a,b)} ]"},
        {"append without one", [](MD_StringMessage& s) { s.append("K", "b", '\0'); },
         "[ {(K|ab)} ]"},
        {"prepend", [](MD_StringMessage& s) { s.prepend("K", "z", ','); }, "[ {(K|z,a)} ]"},
        {"prepend without separator", [](MD_StringMessage& s) { s.prepend("K", "z", '\0'); },
         "[ {(K|za)} ]"},
        {"append of a new key", [](MD_StringMessage& s) { s.append("N", "b", ','); },
         "[ {(K|a)}, {(N|b)} ]"},
        {"prepend of a new key goes last", [](MD_StringMessage& s) { s.prepend("N", "z", ','); },
         "[ {(K|a)}, {(N|z)} ]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MD_StringMessage s;
        s.set("K", "a");
        c.change(s);
        EXPECT_EQ(rendered(s), c.expected);
        // size() always matches what serialize writes.
        MD_StringMessage copy;
        // The temporary array lives until the end of this full expression, so the pointer stays
        // valid during the call.
        ASSERT_TRUE(copy.deserialize(serialized(s).data(), s.size(), false));
        EXPECT_EQ(rendered(copy), c.expected);
    }

    // erase reports whether the key was there, so the second erase of L returns false. Each
    // removal gives back the record's 6 bytes, down to the bare 18.
    EXPECT_TRUE(m.erase("K"));
    EXPECT_FALSE(m.exists("K"));
    EXPECT_TRUE(m.exists("L"));
    EXPECT_EQ(m.size(), 18u + 6);
    EXPECT_TRUE(m.erase("L"));
    EXPECT_EQ(m.size(), 18u);
    EXPECT_FALSE(m.erase("L"));
    m.set("Q", "q");
    m.clear();
    EXPECT_EQ(m.count(), 0);
    EXPECT_EQ(m.size(), 18u);
}

// Each mark gets a backslash in keys and values alike, and so does the backslash itself. In the
// C++ literal every such backslash appears doubled.
TEST(StringMessage, RenderingEscapesItsMarks) {
    MD_StringMessage m;
    m.set("a|(b)", "[x]{y}\\z");
    EXPECT_EQ(rendered(m), "[ {(a\\|\\(b\\)|\\[x\\]\\{y\\}\\\\z)} ]");
}

// A bad header is refused before the message is touched, so {(K|old)} survives even without
// append. A fault in a later record is found only after the old content is gone, and the records
// read before it stay: cutting the last byte of ab leaves {(A|1)}. Empty input succeeds and counts
// as no records.
TEST(StringMessage, DeserializeTable) {
    const Bytes ab = header() + Bytes{0, 1, 'A', 0, 1, '1', 0, 1, 'B', 0, 2, '2', '2'};
    Bytes wrongFormat = ab;
    wrongFormat[0] = 6;
    Bytes wrongVersion = ab;
    wrongVersion[3] = 1;
    // 17 bytes, one less than a header.
    const Bytes shortHeader(ab.begin(), ab.begin() + 17);
    Bytes ignoredBytes = ab;
    ignoredBytes[1] = 9;
    ignoredBytes[17] = 9;
    const struct {
        const char* what;
        Bytes bytes;
        bool append;
        bool result;
        const char* expected;  // rendering afterwards; the message held {(K|old)} before
    } cases[] = {
        {"two records", ab, false, true, "[ {(A|1)}, {(B|22)} ]"},
        {"appended", ab, true, true, "[ {(K|old)}, {(A|1)}, {(B|22)} ]"},
        {"a key present gets the new value in place",
         header() + Bytes{0, 1, 'X', 0, 0, 0, 1, 'K', 0, 3, 'n', 'e', 'w'}, true, true,
         "[ {(K|new)}, {(X|)} ]"},
        {"a key twice in the bytes", header() + Bytes{0, 1, 'A', 0, 1, '1', 0, 1, 'A', 0, 1, '2'},
         false, true, "[ {(A|2)} ]"},
        {"header only", header(), false, true, "[  ]"},
        {"nothing at all", Bytes{}, false, true, "[  ]"},
        {"nothing at all, appended", Bytes{}, true, true, "[ {(K|old)} ]"},
        {"bytes 1 and 4 to 17 are not examined", ignoredBytes, false, true,
         "[ {(A|1)}, {(B|22)} ]"},
        {"first byte 6", wrongFormat, false, false, "[ {(K|old)} ]"},
        {"version 1", wrongVersion, false, false, "[ {(K|old)} ]"},
        {"shorter than a header", shortHeader, false, false, "[ {(K|old)} ]"},
        {"last record cut inside its value", Bytes(ab.begin(), ab.end() - 1), false, false,
         "[ {(A|1)} ]"},
        {"last record cut inside its key length", ab + Bytes{0}, false, false,
         "[ {(A|1)}, {(B|22)} ]"},
        {"a key length past the end", header() + Bytes{0xff, 0xff, 'A'}, true, false,
         "[ {(K|old)} ]"},
        {"a value length cut", header() + Bytes{0, 1, 'A', 0}, false, false, "[  ]"},
    };
    // Each case gets a new message holding one old pair, so the expected text shows whether that
    // pair was kept, replaced or dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MD_StringMessage m;
        m.set("K", "old");
        EXPECT_EQ(load(m, c.bytes, c.append), c.result);
        EXPECT_EQ(rendered(m), c.expected);
    }
}

// A length must fit in two bytes. Cut to 16 bits, 65536 would become 0 and 65538 would become 2,
// and a reader would then take the remaining text for further records.
TEST(StringMessage, SerializeRefusesLengthsBeyondSixteenBits) {
    for (const bool longKey : {false, true}) {
        SCOPED_TRACE(longKey);
        MD_StringMessage m;
        // This valid record comes first, so the untouched buffer below shows that lengths are
        // checked before any byte is written, not record by record.
        m.set("first", "v");
        if (longKey) {
            m.set(std::string(65536, 'k'), "v");
        } else {
            m.set("K", std::string(65536 + 2, 'v'));
        }
        // The extra room keeps a stray write inside the array, where the comparison can detect it.
        Bytes out(m.size() + 70000, 0xEE);
        EXPECT_FALSE(m.serialize(out.data()));
        // Nothing was written: no record with a length that misstates its bytes.
        EXPECT_EQ(out, Bytes(out.size(), 0xEE));
    }
    // 65535 is the largest length two bytes can hold, so this value must still be accepted.
    MD_StringMessage fits;
    fits.set("K", std::string(65535, 'v'));
    EXPECT_EQ(serialized(fits).size(), 18u + 1 + 65535 + 4);
}

}  // namespace
