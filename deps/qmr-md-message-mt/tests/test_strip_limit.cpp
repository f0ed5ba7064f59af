// Each format writes at most 101 stripped-field reports in the life of the
// process, also when several threads parse at once; stripping goes on after.
// Its own program: the counters are process-wide and never reset.

#include <thread>

#include "MessageTestFixture.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

class StripLimit : public MessageTest {};

// One unknown field per message, then BID.
Bytes badMessage(unsigned char pb) {
    switch (pb) {
        case MD::PB_ITER_MAP:
            return {0x01, 0x09, 0x09, 0x0A, 0x00, 1, 0, 0, 0};
        case MD::PB_M_INT:
            return {0x06, 0x09, 0x09, 0x01, 0x00, 0x0A, 0x00, 0x01, 0x01};
        default:
            return {'N',  'V',  'Q',  '1',  0x09, 0x09, 0x00, 0x02, 0, 0, 0, 0,
                    0x00, 0x0A, 0x00, 0x02, 0,    0,    0,    4,    0, 0, 0, 1};
    }
}

TEST_F(StripLimit, AtMost101ReportsPerFormatAcrossThreads) {
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        SCOPED_TRACE(static_cast<int>(pb));
        const Bytes in = badMessage(pb);
        testing::internal::CaptureStderr();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&in] {
                for (int i = 0; i < 40; ++i) {
                    std::unique_ptr<MD_Message> r = decode(in);
                    int v = 0;
                    if (!r || !r->get(BID, v) || v != 1 || r->exists(UNKNOWN))
                        std::abort();
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(countOf(err, "Error: Bad Field on wire!  Skipping!"), 101u);

        // The 102nd and later are stripped silently.
        testing::internal::CaptureStderr();
        std::unique_ptr<MD_Message> r = decode(in);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(r->fieldCount(), 1u);
        EXPECT_TRUE(r->exists(BID));
    }
}

}  // namespace
