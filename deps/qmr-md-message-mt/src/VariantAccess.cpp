/*
 * Orders variants so that they can be keys of a map, and gives a variant ownership of such a map.
 * The comparison settles type first and then value, and calls itself for the keys and values of
 * folded maps, so nested maps are ordered by the same rules.
 */
#include "VariantAccess.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "md/BufferHolder.h"
#include "md/FieldType.h"

namespace MD {

namespace {

// NaN sorts after every number and equal to itself, so the order stays strict and weak.
template <typename F>
bool floatingLess(F a, F b) {
    // A NaN on the left is less than nothing, another NaN included, so two NaNs tie.
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

bool bufferLess(const BufferHolder* a, const BufferHolder* b) {
    const unsigned int sa = a != nullptr && a->data() != nullptr ? a->size() : 0;
    const unsigned int sb = b != nullptr && b->data() != nullptr ? b->size() : 0;
    // The common prefix decides first, then length: "ab" precedes "abc" because two equal bytes
    // leave 2 < 3. The "" stands in for an empty side, since memcmp needs valid pointers even for
    // zero bytes.
    const int c = std::memcmp(sa ? a->data() : "", sb ? b->data() : "", std::min(sa, sb));
    return c != 0 ? c < 0 : sa < sb;
}

}  // namespace

bool VariantAccess::Less::operator()(const MD_Variant& a, const MD_Variant& b) const {
    if (a.type() != b.type())
        return a.type() < b.type();
    switch (a.type()) {
        case CHAR:
            return a.asChar() < b.asChar();
        case SHORT:
            return a.asShort() < b.asShort();
        case INT:
            return a.asInt() < b.asInt();
        case UINT:
            return a.asUInt() < b.asUInt();
        case FLOAT:
            return floatingLess(a.asFloat(), b.asFloat());
        case DOUBLE:
            return floatingLess(a.asDouble(), b.asDouble());
        case INT64:
            return a.asInt64() < b.asInt64();
        case ULONG_INT:
        case EPOCH_NSEC:
            return a.asUInt64() < b.asUInt64();
        case STRING:
            return *a.asString() < *b.asString();
        case BUFFER:
            return bufferLess(a.asBuffer(), b.asBuffer());
        case DATETIME:
            return a.asDateTime()->word() < b.asDateTime()->word();
        case FOLDED_INT: {
            const auto* ma = static_cast<const FoldedIntMap*>(a.asMap());
            const auto* mb = static_cast<const FoldedIntMap*>(b.asMap());
            const Less less;
            return std::lexicographical_compare(
                ma->begin(), ma->end(), mb->begin(), mb->end(),
                [&less](const FoldedIntMap::value_type& x, const FoldedIntMap::value_type& y) {
                    // Keys are tried both ways before values count: {1: 5} precedes {1: 7}, but
                    // {2: 0} follows both.
                    if (less(x.first, y.first))
                        return true;
                    if (less(y.first, x.first))
                        return false;
                    return less(x.second, y.second);
                });
        }
        default:
            return false;
    }
}

void VariantAccess::adoptMap(MD_Variant& variant, FoldedIntMap* map) {
    // Must come first: it acts on the old type and payload, which the next lines overwrite.
    variant.reset();
    variant.m_type = FOLDED_INT;
    variant.m_payload.ptr = map;
}

}  // namespace MD
