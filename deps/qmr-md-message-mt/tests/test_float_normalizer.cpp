// The float normaliser: price groups read from the mapping file, checked against the field
// dictionary, looked up by any id of a group, and printed.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "MessageTestFixture.h"
#include "md/MD_FloatNormalizer.h"

namespace {

using MD::MD_FloatNormalizer;
using mdtest::TempDir;

const char* kPriceFields =
    "BP_WHOLE 100 INT\n"
    "BP_NUM 101 INT\n"
    "BP_DENOM 102 INT\n"
    "BP_FLOAT 103 FLOAT\n"
    "BP_OPTI 104 INT\n"
    "BP_DOUBLE 105 DOUBLE\n"
    "AP_WHOLE 110 INT\n"
    "AP_FLOAT 113 FLOAT\n"
    "AP_DOUBLE 115 DOUBLE\n";

const char* kBid = "100,101,102,103,0xFFFF,105";

class FloatNormalizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mdtest::loadDictionary(kPriceFields); }

    // A normaliser loaded from a mapping file holding text.
    void load(const std::string& text) { normalizer_.load(dir_.write("mapping.txt", text)); }
    // The double and float ids for id, "-" where there is none.
    std::string lookup(unsigned short id) const {
        unsigned short d = 0, f = 0;
        const bool hasDouble = normalizer_.get_double_fid(id, d);
        const bool hasFloat = normalizer_.get_float_fid(id, f);
        return (hasDouble ? std::to_string(d) : "-") + "/" + (hasFloat ? std::to_string(f) : "-");
    }

    TempDir dir_;
    MD_FloatNormalizer normalizer_;
};

TEST_F(FloatNormalizerTest, MappingFileTable) {
    const struct {
        const char* what;
        std::string file;
        unsigned short id;
        std::string expected;  // double/float of id
    } cases[] = {
        {"a whole group", kBid, 101, "105/103"},
        {"from its double field", kBid, 105, "105/103"},
        {"an id of no field of the group", kBid, 104, "-/-"},
        {"none is never a key", kBid, 0xFFFF, "-/-"},
        {"a group without a float field", "110,0xFFFF,0xFFFF,0xFFFF,0xFFFF,115", 110, "115/-"},
        {"the double column names an INT field: dropped", "100,101,102,103,0xFFFF,104", 101, "-/-"},
        {"an id the dictionary does not know: dropped", "100,101,102,103,0xFFFF,999", 100, "-/-"},
        {"a comment line", std::string("#") + kBid, 101, "-/-"},
        {"a line starting with a space", std::string(" ") + kBid, 101, "-/-"},
        {"five columns", "100,101,102,103,105", 101, "-/-"},
        {"seven columns", std::string(kBid) + ",1", 101, "-/-"},
        {"blanks around a column", "100, 101\t,102,103,0xFFFF,105", 101, "105/103"},
        {"a line ending in a carriage return", std::string(kBid) + "\r", 105, "105/103"},
        {"a leading plus", "100,+101,102,103,0xFFFF,105", 101, "105/103"},
        {"a minus counts modulo 65536", "100,-65435,102,103,0xFFFF,105", 101, "105/103"},
        // Columns that do not read as a number are 0, which no field of the right type has here.
        {"an empty column", "100,,102,103,0xFFFF,105", 100, "-/-"},
        {"letters", "100,abc,102,103,0xFFFF,105", 100, "-/-"},
        {"0xffff in lower case is not none", "110,0xffff,0xFFFF,113,0xFFFF,115", 110, "-/-"},
        {"beyond 16 bits", "100,65637,102,103,0xFFFF,105", 100, "-/-"},
        // The last group read wins a shared id; the earlier one stays reachable by its others.
        {"a shared id, from the later group",
         std::string(kBid) + "\n110,0xFFFF,0xFFFF,113,0xFFFF,105\n", 105, "105/113"},
        {"a shared id, the earlier group by another id",
         std::string(kBid) + "\n110,0xFFFF,0xFFFF,113,0xFFFF,105\n", 101, "105/103"},
        {"a header and blank lines", std::string("WHOLE,NUM,DENOM,FLOAT,OPTI,DOUBLE\n\n") + kBid,
         102, "105/103"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.file);
        EXPECT_EQ(lookup(c.id), c.expected);
    }
}

TEST_F(FloatNormalizerTest, NoFileGivesAnEmptyNormaliser) {
    load(kBid);
    normalizer_.load("");
    EXPECT_EQ(lookup(101), "-/-");
    load(kBid);
    normalizer_.load(dir_.path() + "/missing.txt");
    EXPECT_EQ(lookup(101), "-/-");
}

TEST_F(FloatNormalizerTest, GroupsWhoseEverySlotWasTakenAreStillOwned) {
    // The second line takes every slot of the first, the third every slot of the second: the
    // first two stay owned by the normaliser and are freed once, by clear and by the next load
    // (the sanitizer build reports a leak or a double free).
    load(std::string(kBid) + "\n" + kBid + "\n" + kBid + "\n");
    EXPECT_EQ(lookup(100), "105/103");
    normalizer_.clear();
    EXPECT_EQ(lookup(100), "-/-");
    load(std::string(kBid) + "\n" + kBid + "\n");
    EXPECT_EQ(lookup(103), "105/103");
}

TEST_F(FloatNormalizerTest, PrintsEachGroupOnce) {
    load(std::string(kBid) + "\n110,0xFFFF,0xFFFF,113,0xFFFF,115\n");
    std::ostringstream collapsed;
    normalizer_.print_collapsed(collapsed);
    EXPECT_EQ(collapsed.str(),
              std::string(17, ' ') + "Base w/n/d name " + std::string(21, ' ') + "Float field " +
                  std::string(20, ' ') + "Double field\n" + std::string(17, ' ') +
                  "=============== " + std::string(21, ' ') +
                  "=========== " + std::string(20, ' ') + "============\n" + std::string(30, ' ') +
                  "BP " + std::string(24, ' ') + "BP_FLOAT " + std::string(23, ' ') +
                  "BP_DOUBLE \n" + std::string(30, ' ') + "AP " + std::string(24, ' ') +
                  "AP_FLOAT " + std::string(23, ' ') + "AP_DOUBLE \n");

    load("0xFFFF,0xFFFF,0xFFFF,103,0xFFFF,0xFFFF\n");
    std::ostringstream full;
    normalizer_.print(full, false);
    EXPECT_EQ(full.str(),
              "Entry 104: \n"
              "  (WHOLE)                 Undefined [65535]\n"
              "  (NUM)                   Undefined [65535]\n"
              "  (DENOM)                 Undefined [65535]\n"
              "  (FLOAT)                  BP_FLOAT [  103]\n"
              "  (OPTI)                  Undefined [65535]\n"
              "  (DOUBLE)                Undefined [65535]\n"
              "\n");
    std::ostringstream none;
    normalizer_.print_collapsed(none);
    EXPECT_NE(none.str().find("@WND_NA@ "), std::string::npos);
    EXPECT_NE(none.str().find("@DOUBLE_NA@ \n"), std::string::npos);
}

TEST_F(FloatNormalizerTest, ProcessWideInstanceUsesTheConfiguredFile) {
    const std::string path = dir_.write("prices.csv", kBid);
    const MD_FloatNormalizer::LoadOptions asPath{true, false};
    EXPECT_EQ(MD_FloatNormalizer::set_mapping_config_file(path, &asPath), "FloatFieldMapping.txt");
    const MD_FloatNormalizer& n = MD_FloatNormalizer::instance();
    EXPECT_EQ(&n, &MD_FloatNormalizer::instance());
    unsigned short id = 0;
    EXPECT_TRUE(n.get_double_fid(102, id));
    EXPECT_EQ(id, 105);
    // Built once: a later setting changes nothing.
    EXPECT_EQ(MD_FloatNormalizer::set_mapping_config_file("other.txt", nullptr), path);
    EXPECT_TRUE(MD_FloatNormalizer::instance().get_float_fid(100, id));
}

}  // namespace
