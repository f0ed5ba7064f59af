#pragma once

#include <cstddef>

namespace MD {

// How deep TinyXML would nest the elements of a document, found without building it. TinyXML
// parses one element per level of recursion, so a deep enough document overflows the stack of
// whatever thread reads it; this scan runs first, in constant stack space, and reads the text
// exactly as TinyXML's parser does: comments, CDATA sections, declarations and other markup
// (which hold no elements), attribute values in quotes (which may hold '<' and '>'), empty
// elements, end tags that must name their element, entities (a numeric one may span markup),
// and, in UTF-8 documents (a byte-order mark, or a first declaration that names UTF-8 or no
// encoding), whole byte sequences at a time (a lead byte carries the next bytes with it, a '<'
// among them).
class XmlNesting {
public:
    // The deepest element nesting of the NUL-terminated text, as parsing it with TinyXML
    // (TiXmlDocument::Parse, default encoding) would reach before ending or failing. Counting
    // stops at limit + 1: any result above limit means "too deep".
    static std::size_t deepest(const char* text, std::size_t limit);
};

}  // namespace MD
