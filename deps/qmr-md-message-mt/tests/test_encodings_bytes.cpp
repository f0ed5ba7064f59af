// The exact bytes of every typed field in each of the three encodings, and
// that the same bytes decode back to the value.

#include <cstring>
#include <functional>

#include "MessageTestFixture.h"
#include "md/FieldType.h"
#include "md/IterMap.h"
#include "md/MsgT.h"
#include "md/mInt.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

// One row of the table: a format, a label for failure traces, closures that write and read back
// one value, and the bytes that the write must append.
struct Case {
    unsigned char pb;
    std::string what;
    std::function<bool(MD_Message&)> add;
    std::function<bool(const MD_Message&)> readsBack;
    // The field alone; the test puts header(pb) in front of it.
    Bytes field;
};

bool same(char a, char b) {
    return a == b;
}
bool same(int a, int b) {
    return a == b;
}
bool same(long long a, long long b) {
    return a == b;
}
// Exact equality needs no tolerance: 1.5 has an exact binary form (0x3FC00000 as a float), and
// encoding only moves its bytes.
bool same(float a, float b) {
    return a == b;
}
bool same(double a, double b) {
    return a == b;
}
bool same(MD::MD_EpochNS a, MD::MD_EpochNS b) {
    return a == b;
}
bool same(MD::MD_DateTime a, MD::MD_DateTime b) {
    return a.word() == b.word();
}
// The lengths are compared first, so memcmp never runs past the shorter value. For "abc" the
// stored length is 4, counting the NUL, yet the value read back must have length 3.
bool same(MD_Message::String a, MD_Message::String b) {
    return a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}
bool same(MD_Message::Buffer a, MD_Message::Buffer b) {
    return a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0;
}

// T is deduced from the argument and picks the overloads of add, get and same: 'A' tests char, 5
// int, 1.5f float and 1.5 double. A literal of another type would test another field type.
template <typename T>
Case make(unsigned char pb, const std::string& what, unsigned short id, T value, Bytes field) {
    // Captures by copy, because the closures run after make has returned.
    return Case{pb, what, [=](MD_Message& m) { return m.add(id, value); },
                [=](const MD_Message& m) {
                    // A failed get ends the check before out is compared, so a default value
                    // cannot pass for a decoded one.
                    T out{};
                    return m.get(id, out) && same(out, value);
                },
                field};
}

// Lowest byte first, by shifts, so the expected bytes do not depend on the host: 0x0102 gives 02
// 01 and six zeros.
Bytes le64(unsigned long long v) {
    Bytes b;
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return b;
}

// What a message without fields consists of: four characters for MsgT, the format's id byte for
// the other two.
Bytes header(unsigned char pb) {
    if (pb == MD::PB_MSG_T)
        return Bytes{'N', 'V', 'Q', '1'};
    return Bytes{pb};
}

// At namespace scope, so that the pointers put into the rows stay valid after cases() returns.
const char kAbc[] = "abc";
const char kBlob[] = {1, 2, 3};
// Its expected bytes come from word(), so the datetime rows check where the word is placed and its
// byte order, not how date and time are packed into it.
const MD::MD_DateTime kWhen(20240315, 93000123, -300);

std::vector<Case> cases() {
    const unsigned char I = MD::PB_ITER_MAP, M = MD::PB_M_INT, T = MD::PB_MSG_T;
    const MD_Message::String abc{kAbc, 3};
    const MD_Message::Buffer blob{kBlob, 3};
    // Eight different bytes, so that any swapped or lost byte shows up in the comparison.
    const long long big = 0x0102030405060708LL;
    const MD::MD_EpochNS one(1);
    // The mInt rows sit on both sides of each width change. 128 in one byte would read back as
    // -128, and 40000 (0x9C40) in two as -25536, since short widths are sign-extended; hence two
    // and four bytes. -1 takes four because only non-negative values are shortened.
    return {
        // IterMap: id, [prefix], payload, little-endian.
        make(I, "char", CHR, 'A', {0x0B, 0x00, 0x41}),
        make(I, "int", BID, 5, {0x0A, 0x00, 0x05, 0x00, 0x00, 0x00}),
        make(I, "negative int", BID, -2, {0x0A, 0x00, 0xFE, 0xFF, 0xFF, 0xFF}),
        make(I, "int64", VOLUME, big, {0x0C, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}),
        make(I, "float", RATIO, 1.5f, {0x0D, 0x00, 0x00, 0x00, 0xC0, 0x3F}),
        make(I, "double", PRICE, 1.5, {0x0E, 0x00, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}),
        make(I, "string", NAME, abc, {0x02, 0x01, 0x04, 0x00, 0x61, 0x62, 0x63, 0x00}),
        make(I, "buffer", BLOB, blob, {0x0F, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}),
        make(I, "epoch", STAMP, one, {0x10, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0}),
        make(I, "datetime", WHEN, kWhen, cat({{0x11, 0x00}, le64(kWhen.word())})),
        // mInt: id, one-byte length, value; INT takes 1, 2 or 4 bytes by value.
        make(M, "char", CHR, 'A', {0x0B, 0x00, 0x01, 0x41}),
        make(M, "int 1 byte", BID, 5, {0x0A, 0x00, 0x01, 0x05}),
        make(M, "int 127", BID, 127, {0x0A, 0x00, 0x01, 0x7F}),
        make(M, "int 128", BID, 128, {0x0A, 0x00, 0x02, 0x80, 0x00}),
        make(M, "int 2 bytes", BID, 200, {0x0A, 0x00, 0x02, 0xC8, 0x00}),
        make(M, "int 32767", BID, 32767, {0x0A, 0x00, 0x02, 0xFF, 0x7F}),
        make(M, "int 4 bytes", BID, 40000, {0x0A, 0x00, 0x04, 0x40, 0x9C, 0x00, 0x00}),
        make(M, "int -1", BID, -1, {0x0A, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}),
        make(M, "int64", VOLUME, big,
             {0x0C, 0x00, 0x08, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}),
        make(M, "float", RATIO, 1.5f, {0x0D, 0x00, 0x04, 0x00, 0x00, 0xC0, 0x3F}),
        make(M, "double", PRICE, 1.5, {0x0E, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}),
        make(M, "string", NAME, abc, {0x02, 0x01, 0x04, 0x61, 0x62, 0x63, 0x00}),
        make(M, "buffer", BLOB, blob, {0x0F, 0x00, 0x03, 0x01, 0x02, 0x03}),
        make(M, "epoch", STAMP, one, {0x10, 0x00, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0}),
        make(M, "datetime", WHEN, kWhen, cat({{0x11, 0x00, 0x08}, le64(kWhen.word())})),
        // MsgT: big-endian {id, type, length} header; times little-endian.
        make(T, "char", CHR, 'A', {0x00, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x41}),
        make(T, "int", BID, 5,
             {0x00, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05}),
        make(T, "int64", VOLUME, big,
             {0x00, 0x0C, 0x00, 0x13, 0x00, 0x00, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
              0x07, 0x08}),
        make(T, "float", RATIO, 1.5f,
             {0x00, 0x0D, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x3F, 0xC0, 0x00, 0x00}),
        make(T, "double", PRICE, 1.5,
             {0x00, 0x0E, 0x00, 0x05, 0x00, 0x00, 0x00, 0x08, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}),
        make(T, "string", NAME, abc,
             {0x01, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x00}),
        make(T, "buffer", BLOB, blob,
             {0x00, 0x0F, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}),
        make(T, "epoch", STAMP, one,
             {0x00, 0x10, 0x00, 0x16, 0x00, 0x00, 0x00, 0x08, 0x01, 0, 0, 0, 0, 0, 0, 0}),
        make(T, "datetime", WHEN, kWhen,
             cat({{0x00, 0x11, 0x00, 0x14, 0x00, 0x00, 0x00, 0x08}, le64(kWhen.word())})),
    };
}

// The base loads the test dictionary before the suite; mInt fields carry no type, so decoding them
// depends on it.
class EncodingBytes : public MessageTest {};

// Each row is checked in two directions: add must produce the listed bytes, and a second message
// decoded from those bytes must yield the same value.
TEST_F(EncodingBytes, EveryTypedFieldInEveryFormat) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::to_string(c.pb) + " " + c.what);
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(c.pb);
        ASSERT_TRUE(m);
        // A new message holds its header only, so whatever follows it after add is the field under
        // test.
        EXPECT_EQ(bytesOf(*m), header(c.pb));
        ASSERT_TRUE(c.add(*m));
        EXPECT_EQ(bytesOf(*m), cat({header(c.pb), c.field}));
        EXPECT_TRUE(c.readsBack(*m));
        EXPECT_EQ(m->fieldCount(), 1u);

        // The same bytes, received, index and read back the same way.
        std::unique_ptr<MD_Message> received = decode(cat({header(c.pb), c.field}));
        ASSERT_TRUE(received);
        EXPECT_EQ(received->getPB(), c.pb);
        // Decoding must leave the bytes as they came.
        EXPECT_EQ(bytesOf(*received), bytesOf(*m));
        EXPECT_TRUE(c.readsBack(*received));
    }
}

// The ids go in as 24, 11, 258, 10, so an index sorted by id would list 10 first and fail.
TEST_F(EncodingBytes, FieldsKeepTheOrderInWhichTheyWereAdded) {
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        SCOPED_TRACE(static_cast<int>(pb));
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(pb);
        ASSERT_TRUE(m->add(LAST, 7));
        ASSERT_TRUE(m->add(CHR, 'x'));
        ASSERT_TRUE(m->add(NAME, "hello"));
        ASSERT_TRUE(m->add(BID, 9));
        std::vector<unsigned short> ids;
        m->get_field_ids(ids);
        EXPECT_EQ(ids, (std::vector<unsigned short>{LAST, CHR, NAME, BID}));
        unsigned char type = 0;
        unsigned int size = 0;
        // The raw value starts after the field's own header, and its size of 6 counts the NUL that
        // the string comparison below relies on. STRING is expected from all three formats,
        // although mInt stores no type and has to take it from the dictionary.
        const char* raw = m->getRaw(NAME, type, size);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(type, MD::STRING);
        EXPECT_EQ(size, 6u);
        EXPECT_STREQ(raw, "hello");
    }
}

}  // namespace
