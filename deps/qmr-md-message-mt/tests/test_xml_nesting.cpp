// The nesting scan that guards the XML parser: for each document, the depth it finds is the
// depth of the tree the parser itself builds (checked here against TinyXML), also where a plain
// reading of the markup would count fewer levels than the parser nests.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "XmlNesting.h"

namespace {

// The deepest element of TinyXML's tree for the text (shallow documents only).
std::size_t parsedDepth(const std::string& text) {
    std::string buffer = text;
    // In UTF-8, TinyXML advances by the length a lead byte announces, up to four bytes, even
    // across the terminator. The extra zeros keep such a step inside the buffer.
    buffer.append(4, '\0');
    TiXmlDocument document;
    // The result is not checked, since several documents end in a parse error on purpose; the tree
    // built up to that point is what gets measured.
    document.Parse(buffer.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
    std::size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode*, std::size_t>> pending{{&document, 0}};
    while (!pending.empty()) {
        // Copied, not referenced, because pop_back destroys the entry.
        const auto [node, depth] = pending.back();
        pending.pop_back();
        for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
            // Only elements add a level; text, comments and declarations keep the depth of their
            // parent.
            const std::size_t below = depth + (child->ToElement() != nullptr ? 1 : 0);
            deepest = std::max(deepest, below);
            pending.emplace_back(child, below);
        }
    }
    return deepest;
}

struct Case {
    const char* label;
    std::string document;
    std::size_t depth;
};

TEST(XmlNestingTest, CountsWhatTheParserNests) {
    const std::string bom = "\xEF\xBB\xBF";
    // In the hexadecimal entity case the entity swallows the first end tag up to the semicolon, so
    // a stays open and b and c nest below it, giving 3 where a plain reading gives 2. In the
    // processing instruction case the instruction ends after <b>, so c opens as an element and
    // holds a, giving 2.
    const Case cases[] = {
        {"elements and empty elements", "<a><b><c/></b><b/></a>", 3},
        {"white space in tags", "< a/><a ><b\n/></a\t>", 2},
        {"comment", "<a><!-- <b><c> --></a>", 1},
        {"CDATA section", "<a><![CDATA[<b><c>]]></a>", 1},
        {"a processing instruction ends at its first '>'", "<?pi <b><c>?><a/>", 2},
        {"declaration with '>' in a value", "<?xml version='>'?><a><b/></a>", 2},
        {"DOCTYPE ends at its first '>', and the text after it ends the document",
         "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", 0},
        {"attribute values with '<' and '>'", "<a x='<b>' y=\"</a>\"><c/></a>", 2},
        {"unquoted attribute value", "<a x=1><b/></a>", 2},
        {"an attribute named twice ends parsing", "<a x='1' x='2'><b/></a>", 1},
        {"an end tag naming another element ends parsing", "<a><b></a><c><d/></c></b></a>", 2},
        {"text after the root ends the document", "<a/>text<b><c/></b>", 1},
        {"named entities", "<a>&lt;b&gt;<b/></a>", 2},
        {"a numeric entity runs to the next ';', over markup", "<a>&#x</a>x1;<b><c/></b></a>", 3},
        {"a decimal one likewise", "<a>&#</a>#12;<b><c/></b></a>", 3},
        {"a broken entity ends parsing", "<a>&#</a>1x;<b><c/></b></a>", 1},
        {"after a byte-order mark a UTF-8 lead byte carries the '<' of an end tag",
         bom + "<a>\xC3</a><b><c/></b></a>", 3},
        {"so it does after a declaration of UTF-8",
         "<?xml version='1.0' encoding='utf-8'?><a>\xC3</a><b><c/></b></a>", 3},
        {"or of no encoding", "<?xml version='1.0'?><a>\xC3</a><b><c/></b></a>", 3},
        {"but not after one of another encoding",
         "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3</a><b><c/></b>", 2},
        {"nor without a declaration", "<a>\xC3</a><b><c/></b>", 2},
        {"in attribute values too", bom + "<a x='\xE0'>'><b/></a>", 2},
        {"empty document", "", 0},
    };
    for (const Case& c : cases) {
        // The expected depth is first confirmed against the parser, so a wrong table entry shows
        // up apart from a wrong scan. The limit of 64 is far above the deepest case, 3, so the
        // scan's count is exact.
        EXPECT_EQ(parsedDepth(c.document), c.depth) << "the parser: " << c.label;
        EXPECT_EQ(MD::XmlNesting::deepest(c.document.c_str(), 64), c.depth) << c.label;
    }
}

// The scan gives the exact depth up to the limit and limit + 1 for anything deeper, so a result
// above the limit means too deep. This text goes to the scan alone: TinyXML parses nested elements
// by recursion, and 100000 levels could exhaust the stack.
TEST(XmlNestingTest, StopsCountingPastTheLimit) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
    }
    EXPECT_EQ(MD::XmlNesting::deepest(deep.c_str(), 64), 65u);
    // The same document on both sides of the boundary: with limit 1 the result 2 exceeds it, with
    // limit 2 it is the true depth and within it.
    EXPECT_EQ(MD::XmlNesting::deepest("<a><b/></a>", 1), 2u);
    EXPECT_EQ(MD::XmlNesting::deepest("<a><b/></a>", 2), 2u);
}

}  // namespace
