// Received bytes cut short or malformed: nothing is read or written outside
// the message, an incomplete tail is stripped like any bad field, and a field
// that does not fit is never readable.

#include "MessageTestFixture.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

// Builds received messages by hand in three wire formats, decodes them, and checks what stays
// readable, what is written to stderr and which bytes remain. The first two tests put a broken
// piece behind a header and a good BID field from kFormats, so each row also shows that the
// neighbour survives. The later tests cover zero lengths, input shorter than a header, and erases
// that move or cut other fields. Stderr is captured around calls that may report, and each capture
// is fetched before the next one starts.
class Stripping : public MessageTest {};

// A BID = 1 field in each format, and that field's encoding in each format.
struct Format {
    unsigned char pb;
    Bytes header;
    Bytes goodBid;  // BID = 1
};

// BID is 10: the first two formats store it low byte first (0A 00), the third high byte first (00
// 0A). The value 1 then takes four bytes in the first, a length byte and one byte in the second,
// and in the third four bytes after an eight-byte field header that ends in the length 4.
const Format kFormats[] = {
    {MD::PB_ITER_MAP, {0x01}, {0x0A, 0x00, 0x01, 0x00, 0x00, 0x00}},
    {MD::PB_M_INT, {0x06}, {0x0A, 0x00, 0x01, 0x01}},
    {MD::PB_MSG_T, {'N', 'V', 'Q', '1'}, {0x00, 0x0A, 0x00, 0x02, 0, 0, 0, 4, 0, 0, 0, 1}},
};

// These tails end before the field's own header is whole, so the field cannot even be indexed. For
// example, 02 01 05 is the string id 0x0102 followed by one of the two bytes of its length prefix.
TEST_F(Stripping, IncompleteTailIsStrippedAndReported) {
    struct Row {
        unsigned char pb;
        const char* what;
        Bytes tail;
    };
    const Row rows[] = {
        {MD::PB_ITER_MAP, "half an id", {0x02}},
        {MD::PB_ITER_MAP, "string id, half a prefix", {0x02, 0x01, 0x05}},
        {MD::PB_ITER_MAP, "buffer id, three prefix bytes", {0x0F, 0x00, 0x01, 0x00, 0x00}},
        {MD::PB_M_INT, "half an id", {0x0A}},
        {MD::PB_M_INT, "id without length", {0x0A, 0x00}},
        {MD::PB_MSG_T, "one header byte", {0x00}},
        {MD::PB_MSG_T, "seven header bytes", {0x00, 0x17, 0x00, 0x02, 0x00, 0x00, 0x00}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.pb) + " " + row.what);
        // The result is dereferenced unchecked, so a row's pb must be one of those in kFormats.
        const Format& f = *std::find_if(std::begin(kFormats), std::end(kFormats),
                                        [&](const Format& x) { return x.pb == row.pb; });
        testing::internal::CaptureStderr();
        std::unique_ptr<MD_Message> r = decode(cat({f.header, f.goodBid, row.tail}));
        // Fetched before the assertion below, so that a failure there does not leave the capture
        // open for the next test.
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r);
        EXPECT_EQ(bytesOf(*r), cat({f.header, f.goodBid}));
        EXPECT_EQ(r->fieldCount(), 1u);
        int v = 0;
        EXPECT_TRUE(r->get(BID, v));
        EXPECT_EQ(v, 1);
        // No format has more than three rows here, so these rows alone stay far below the 101
        // reports a format may write in one process.
        EXPECT_EQ(countOf(err, "Error: Bad Field on wire!  Skipping!\n"), 1u);
        EXPECT_EQ(countOf(err, "Remainder of message after stripping fields:\n"), 1u);
        std::vector<unsigned short> ids;
        r->get_field_ids(ids);
        EXPECT_EQ(ids, std::vector<unsigned short>{BID});
    }
}

// Here the header of the field is whole and only its payload is short, so the field is kept and
// indexed, and each access has to check the bounds. The PRICE row, for example, claims 8 payload
// bytes and has 3.
TEST_F(Stripping, FieldsThatDoNotFitAreNeverRead) {
    struct Row {
        unsigned char pb;
        const char* what;
        Bytes field;
        // Must match the first two bytes of field, in the byte order of the row's format.
        unsigned short id;
    };
    // The two 0xFFFFFFFF lengths matter for the bounds check itself: added to an offset in 32
    // bits, such a length wraps round to a small number that seems to fit.
    const Row rows[] = {
        {MD::PB_ITER_MAP, "int cut after 2 bytes", {0x17, 0x00, 0x05, 0x00}, ASK},
        {MD::PB_ITER_MAP, "string prefix past the end", {0x02, 0x01, 0x10, 0x00, 0x61}, NAME},
        {MD::PB_ITER_MAP,
         "buffer prefix past the end",
         {0x0F, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 1},
         BLOB},
        {MD::PB_M_INT, "length past the end", {0x0E, 0x00, 0x08, 1, 2, 3}, PRICE},
        {MD::PB_MSG_T, "length 4 GB", {0x00, 0x0F, 0x00, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 1}, BLOB},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.pb) + " " + row.what);
        const Format& f = *std::find_if(std::begin(kFormats), std::end(kFormats),
                                        [&](const Format& x) { return x.pb == row.pb; });
        testing::internal::CaptureStderr();
        std::unique_ptr<MD_Message> r = decode(cat({f.header, f.goodBid, row.field}));
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->exists(row.id));  // indexed: its read is what fails
        int i = 0;
        double d = 0;
        MD_Message::String s{nullptr, 0};
        MD_Message::Buffer b{nullptr, 0};
        // All overloads are tried on each row, so a read as another type must fail as well.
        EXPECT_FALSE(r->get(row.id, i));
        EXPECT_FALSE(r->get(row.id, d));
        EXPECT_FALSE(r->get(row.id, s));
        EXPECT_FALSE(r->get(row.id, b));
        unsigned char type = 0;
        unsigned int size = 0;
        EXPECT_EQ(r->getRaw(row.id, type, size), nullptr);
        MD::MD_Variant var;
        EXPECT_FALSE(r->get(row.id, var));
        // The body is empty because the stepping itself is exercised: it has to reach end()
        // although the last field claims more bytes than there are.
        for (MD_Message::const_iterator it = r->begin(); it != r->end(); ++it) {
        }
        const std::string err = testing::internal::GetCapturedStderr();
        // Only the other two formats are required to report the failed read; nothing is asked of
        // the text for this one.
        if (row.pb != MD::PB_M_INT) {
            EXPECT_NE(err.find("Attempting to GET"), std::string::npos);
        }
        EXPECT_TRUE(r->get(BID, i));
        EXPECT_EQ(i, 1);

        // An in-place update would write past the end: the field is written anew.
        std::unique_ptr<MD_Message> u = r->clone();
        testing::internal::CaptureStderr();
        if (row.id == ASK) {
            EXPECT_TRUE(u->update(ASK, 77));
            EXPECT_TRUE(u->get(ASK, i));
            EXPECT_EQ(i, 77);
        } else if (row.id == PRICE) {
            EXPECT_TRUE(u->update(PRICE, 1.25));
            EXPECT_TRUE(u->get(PRICE, d));
            EXPECT_EQ(d, 1.25);
        } else if (row.id == NAME) {
            // Fifteen characters and a terminating zero make 16 bytes, just what the bad prefix
            // (0x10) claims, while only one payload byte is there. Going by the claimed length
            // would therefore overrun.
            EXPECT_TRUE(u->update(NAME, std::string(15, 'q')));
            EXPECT_TRUE(u->get(NAME, s));
            EXPECT_EQ(std::string(s.data, s.length), std::string(15, 'q'));
        } else {
            const char bytes[] = {9, 8};
            EXPECT_TRUE(u->update(BLOB, MD_Message::Buffer{bytes, 2}));
            EXPECT_TRUE(u->get(BLOB, b));
            EXPECT_EQ(b.length, 2u);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(u->get(BID, i));

        // Erase removes it to the end of the message.
        EXPECT_TRUE(r->erase(row.id));
        // The updates went to the clone, so r still held the received bytes until this erase.
        EXPECT_EQ(bytesOf(*r), cat({f.header, f.goodBid}));
    }
}

TEST_F(Stripping, StringOfLengthZeroIsNotReadable) {
    const Bytes inputs[] = {
        {0x01, 0x02, 0x01, 0x00, 0x00},                            // IterMap prefix 0
        {0x06, 0x02, 0x01, 0x00},                                  // mInt length 0
        {'N', 'V', 'Q', '1', 0x01, 0x02, 0x00, 0x06, 0, 0, 0, 0},  // MsgT length 0
    };
    for (const Bytes& in : inputs) {
        SCOPED_TRACE(static_cast<int>(in[0]));
        std::unique_ptr<MD_Message> r = decode(in);
        // The preset values show that a failed read leaves its output argument as it was.
        MD_Message::String s{"untouched", 9};
        std::string text = "untouched";
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r->get(NAME, s));
        EXPECT_FALSE(r->get(NAME, text));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.length, 9u);
        EXPECT_EQ(text, "untouched");
        EXPECT_TRUE(r->update(NAME, "ok"));
        EXPECT_TRUE(r->get(NAME, text));
        EXPECT_EQ(text, "ok");
    }
}

TEST_F(Stripping, BytesShorterThanTheHeaderMakeAnEmptyMessage) {
    const Bytes in = {78, 'V'};
    std::unique_ptr<MD_Message> r = decode(in);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    // Two bytes came in, but the empty message has the full four-byte header, which is why the
    // field added next can be decoded again.
    EXPECT_EQ(r->size(), 4u);
    EXPECT_TRUE(r->add(BID, 2));
    std::unique_ptr<MD_Message> again = decode(bytesOf(*r));
    int v = 0;
    EXPECT_TRUE(again->get(BID, v));
    EXPECT_EQ(v, 2);

    std::unique_ptr<MD_Message> m = MD_Message::createFromPB(MD::PB_ITER_MAP);
    const unsigned char one = 1;
    // A length of zero is accepted and leaves just the one-byte header, whereas a null pointer
    // with a length is refused.
    EXPECT_TRUE(m->fromBytes(&one, 0));
    EXPECT_EQ(m->size(), 1u);
    EXPECT_FALSE(m->fromBytes(nullptr, 3));
}

TEST_F(Stripping, EraseReindexesFieldsThatMoved) {
    for (const Format& f : kFormats) {
        SCOPED_TRACE(static_cast<int>(f.pb));
        std::unique_ptr<MD_Message> m = MD_Message::createFromPB(f.pb);
        ASSERT_TRUE(m->add(NAME, "first"));
        ASSERT_TRUE(m->add(BID, 1));
        ASSERT_TRUE(m->add(ASK, 2));
        ASSERT_TRUE(m->add(NOTE, "last"));
        ASSERT_TRUE(m->erase(NAME));
        // Every offset moved: the later fields are still found and read.
        int v = 0;
        EXPECT_TRUE(m->get(ASK, v));
        EXPECT_EQ(v, 2);
        std::string s;
        EXPECT_TRUE(m->get(NOTE, s));
        EXPECT_EQ(s, "last");
        // An update through a stale offset would overwrite a neighbour, which the read of ASK
        // after it would show.
        EXPECT_TRUE(m->update(BID, 3));
        EXPECT_TRUE(m->get(ASK, v));
        EXPECT_EQ(v, 2);
    }
}

}  // namespace

namespace {

// A field added after a received field that runs past the end lies inside
// that field's claimed payload; erasing the long field cuts the new one away
// and it leaves the index with it, so nothing points past the end.
TEST_F(Stripping, FieldAppendedInsideAnOverlongFieldCanBeCutAway) {
    // BID (2 bytes), then VOLUME claiming 7 bytes of which 6 are there.
    const Bytes in = {0x06, 0x0A, 0x00, 0x02, 0x0A, 0x09, 0x0C, 0x00, 0x07, 3, 4, 10, 8, 9, 5};
    // After BID has moved, VOLUME's six payload bytes are followed directly by BID's new bytes, so
    // the seventh byte VOLUME claims is the 0x0A that begins BID.
    std::unique_ptr<MD_Message> r = decode(in);
    EXPECT_TRUE(r->update(BID, 5));  // moves to the end, inside VOLUME's claim
    testing::internal::CaptureStderr();
    EXPECT_TRUE(r->erase(VOLUME));  // takes BID's first byte with it
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r->exists(BID));
    EXPECT_EQ(r->fieldCount(), 0u);
    int v = 0;
    EXPECT_FALSE(r->get(BID, v));
    // Erasing ids that are gone returns false, singly or as a list, and the message still takes a
    // new BID afterwards.
    EXPECT_FALSE(r->erase(BID));
    EXPECT_FALSE(r->erase(std::vector<unsigned short>{BID, VOLUME}));
    EXPECT_TRUE(r->add(BID, 6));
    EXPECT_TRUE(r->get(BID, v));
    EXPECT_EQ(v, 6);
}

}  // namespace
