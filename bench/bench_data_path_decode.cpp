// Decoding a market-data message: createFromBytes plus reading all fields of a 20-field MsgT
// message beside a minimal hand-written decoder of the same bytes (copy and index), in
// alternating blocks timed on the thread's own CPU clock, with the goal (at most 2 x, no
// allocation) and its verdict. The ratio also goes to the file BENCH_FIGURES names
// (BenchFigures.h), for the goals table.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchFigures.h"
#include "data_path/Allocations.h"
#include "data_path/Frames.h"
#include "data_path/Stats.h"
#include "data_path/System.h"
#include "md/MD_DateTime.h"
#include "md/MD_Message.h"
#include "md/ReusableContainer.h"

namespace Norvane::Quessel::data_path_bench {
namespace {

// The casts to unsigned char stop a byte of 0x80 or above from being sign-extended into the upper
// bits: 0x01 0x90 gives 400, not a negative number.
uint16_t load_be16(const char* p) {
    return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                 static_cast<unsigned char>(p[1]));
}
uint32_t load_be32(const char* p) {
    return (static_cast<uint32_t>(load_be16(p)) << 16) | load_be16(p + 2);
}
uint64_t load_be64(const char* p) {
    return (static_cast<uint64_t>(load_be32(p)) << 32) | load_be32(p + 4);
}

// Copies the bytes and indexes each field's offset by id; reads then go through the index.
class HandDecoder {
public:
    // Indexes one message and replaces the previous one. Fields are read from byte 4 on, each with
    // its id at +0, its type at +3, its payload size at +4 and the payload at +8. As no field can
    // start at 0, offset 0 means that the id is absent.
    void decode(const char* bytes, size_t length) {
        // Only the ids of the previous message are reset, so the cost follows its 20 or so fields
        // and not the 65536 entries. This has to come before present_ is cleared, or stale offsets
        // would survive.
        for (unsigned short id : present_) {
            offsets_[id] = 0;
        }
        present_.clear();
        // The buffer only grows, so once the longest message has been seen no call allocates.
        // Bytes left behind length_ by a longer message are not indexed, since the loop stops at
        // length_.
        if (buffer_.size() < length) {
            buffer_.resize(length);
        }
        std::memcpy(buffer_.data(), bytes, length);
        length_ = length;
        size_t pos = 4;
        while (pos + 8 <= length_) {
            const uint16_t id = load_be16(&buffer_[pos]);
            const uint32_t size = load_be32(&buffer_[pos + 4]);
            // The loop condition guarantees that the subtraction can't wrap. With length_ 30 and
            // pos 4, 18 bytes are left: a size of 18 is indexed, 19 ends the loop and keeps the
            // fields found before it.
            if (size > length_ - pos - 8) {
                break;
            }
            // A repeated id is noted once in present_, while its offset moves on to the last
            // occurrence, which is the one that reads see.
            if (offsets_[id] == 0) {
                present_.push_back(id);
            }
            offsets_[id] = static_cast<uint32_t>(pos);
            pos += 8 + size;
        }
    }
    // Returns null, with size left untouched, if the id is absent or stored under another type.
    // The pointer goes into buffer_ and holds only until the next decode().
    const char* payload(unsigned short id, unsigned char type, uint32_t& size) const {
        const uint32_t at = offsets_[id];
        if (at == 0 || static_cast<unsigned char>(buffer_[at + 3]) != type) {
            return nullptr;
        }
        size = load_be32(&buffer_[at + 4]);
        return &buffer_[at + 8];
    }
    // Gives 0 for an absent, mistyped or short field, so a caller can't tell these from a stored
    // 0. The memcpy reinterprets the bits without breaking the aliasing rules.
    double get_double(unsigned short id) const {
        uint32_t size = 0;
        const char* p = payload(id, 5, size);
        if (p == nullptr || size < 8) {
            return 0;
        }
        const uint64_t bits = load_be64(p);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // The stored size picks the width: 8 bytes or more are read as 64 bits, 4 to 7 as a
    // sign-extended 32 bits, so FF FF FF FE gives -2. An absent or empty field gives 0.
    long long get_int(unsigned short id, unsigned char type) const {
        uint32_t size = 0;
        const char* p = payload(id, type, size);
        if (p == nullptr) {
            return 0;
        }
        if (size >= 8) {
            return static_cast<long long>(load_be64(p));
        }
        return size >= 4 ? static_cast<int32_t>(load_be32(p)) : (size >= 1 ? p[0] : 0);
    }
    // Only the length is returned, matching the library side, which adds just s.length to the sum.
    size_t get_text(unsigned short id) const {
        uint32_t size = 0;
        return payload(id, 6, size) == nullptr ? 0 : size;
    }

private:
    std::vector<char> buffer_;
    size_t length_ = 0;
    // One entry for each value a 16-bit id can take, so lookups need no bounds check.
    std::vector<uint32_t> offsets_ = std::vector<uint32_t>(65536, 0);
    std::vector<unsigned short> present_;
};

// The four lists hold 7 + 5 + 3 + 3 = 18 ids; with 53 and 18, read separately, both decoders read
// the same 20 fields. An id added here is read by both.
const unsigned short kDoubles[] = {22, 25, 6, 12, 13, 19, 21};
const unsigned short kInts[] = {30, 31, 178, 77, 1021};
const unsigned short kInt64s[] = {32, 100, kGenesis};
const unsigned short kTexts[] = {3, 15, 1010};

struct DecodeResult {
    Spread library_ns;
    Spread hand_ns;
    Spread ratio;
    double allocations_per_message = 0;
};

// The goal for the library's decode: at most this many times the hand-written decoder.
constexpr double kDecodeGoal = 2.0;

DecodeResult decode_cost() {
    std::vector<std::string> inputs;
    for (int i = 0; i < 64; ++i) {
        inputs.push_back(md_bytes(i, true));
    }
    // Made once and shared by all calls, so that building the two containers stays out of the
    // timed blocks.
    MD::MD_Message::Allocator allocator{std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                                        std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1)};
    // Collects what both decoders read, so that the compiler can't drop the reads as unused; the
    // test of its value near the end makes it count as used.
    double sink = 0;
    auto library = [&](size_t n) {
        const std::string& in = inputs[n % inputs.size()];
        // The message is destroyed at the end of each call, so its release is part of the measured
        // cost.
        std::unique_ptr<MD::MD_Message> m =
            MD::MD_Message::createFromBytes(reinterpret_cast<const unsigned char*>(in.data()),
                                            static_cast<unsigned>(in.size()), allocator);
        double d = 0;
        int v = 0;
        long long l = 0;
        char c = 0;
        MD::MD_Message::String s{nullptr, 0};
        MD::MD_DateTime t;
        for (unsigned short id : kDoubles) {
            m->get(id, d);
            sink += d;
        }
        for (unsigned short id : kInts) {
            m->get(id, v);
            sink += v;
        }
        for (unsigned short id : kInt64s) {
            m->get(id, l);
            sink += static_cast<double>(l);
        }
        for (unsigned short id : kTexts) {
            m->get(id, s);
            sink += s.length;
        }
        m->get(53, c);
        m->get(18, t);
        sink += c;
    };
    HandDecoder hand;
    auto handwritten = [&](size_t n) {
        const std::string& in = inputs[n % inputs.size()];
        hand.decode(in.data(), in.size());
        for (unsigned short id : kDoubles) {
            sink += hand.get_double(id);
        }
        for (unsigned short id : kInts) {
            // The second argument has to be the type byte the field is stored with: a mismatch
            // returns 0 early and makes the hand-written side look cheaper than it is.
            sink += static_cast<double>(hand.get_int(id, 2));
        }
        for (unsigned short id : kInt64s) {
            sink += static_cast<double>(hand.get_int(id, 19));
        }
        for (unsigned short id : kTexts) {
            sink += static_cast<double>(hand.get_text(id));
        }
        sink += static_cast<double>(hand.get_int(53, 1));
        sink += static_cast<double>(hand.get_int(18, 20));
    };
    // Each run times 200,000 messages of each decoder on this thread's own CPU clock, in blocks
    // that alternate between the two, so that a busy machine slows both alike.
    const size_t block = 20000;
    const size_t blocks = 10;
    // Untimed warm-up: each of the 64 inputs passes through both decoders over 150 times, so
    // first-time growth, such as that of the hand decoder's buffer, is not measured.
    for (size_t n = 0; n < 10000; ++n) {
        library(n);
        handwritten(n);
    }
    const pid_t self = current_tid();
    std::vector<double> library_runs;
    std::vector<double> hand_runs;
    std::vector<double> ratios;
    uint64_t allocations = 0;
    size_t next = 0;
    for (size_t r = 0; r < 5; ++r) {
        uint64_t library_cpu = 0;
        uint64_t hand_cpu = 0;
        for (size_t b = 0; b < blocks; ++b, next += block) {
            // The counter is read before the clock starts and again after the library's block
            // ends, so it covers the library's calls alone. The result vectors grow only after the
            // blocks, outside this span.
            const uint64_t allocations_before = g_allocations.load();
            const uint64_t start = thread_cpu_ns(self);
            for (size_t n = next; n < next + block; ++n) {
                library(n);
            }
            const uint64_t middle = thread_cpu_ns(self);
            allocations += g_allocations.load() - allocations_before;
            // The same range of n as the library's block, hence the same messages in the same
            // order.
            for (size_t n = next; n < next + block; ++n) {
                handwritten(n);
            }
            library_cpu += middle - start;
            hand_cpu += thread_cpu_ns(self) - middle;
        }
        library_runs.push_back(static_cast<double>(library_cpu) / (block * blocks));
        hand_runs.push_back(static_cast<double>(hand_cpu) / (block * blocks));
        // Taken within each run, so the median printed later is that of five ratios and may differ
        // from the quotient of the two printed medians.
        ratios.push_back(library_runs.back() / hand_runs.back());
    }
    DecodeResult result;
    result.library_ns = spread_of(library_runs);
    result.hand_ns = spread_of(hand_runs);
    result.ratio = spread_of(ratios);
    // The 5.0 has to match the number of runs in the loop above: 5 x 20,000 x 10 is 1,000,000
    // messages. A single allocation gives 0.000001, which prints as 0.000 but still misses the
    // goal of exactly zero.
    result.allocations_per_message = static_cast<double>(allocations) / (5.0 * block * blocks);
    if (sink == 42) {
        std::printf(" ");
    }
    return result;
}

}  // namespace
}  // namespace Norvane::Quessel::data_path_bench

int main() {
    using namespace Norvane::Quessel::data_path_bench;
    load_dictionary();
    print_head("data path, decoding: the library against a hand-written decoder");
    const DecodeResult decode = decode_cost();
    std::printf(
        "\ndecode of a 20-field MsgT message and reading every field, CPU ns of this thread per "
        "message, median of 5 runs [min, max]:\n"
        "  createFromBytes and reads:                %9.0f [%.0f, %.0f]  %.3f allocs/msg\n"
        "  hand-written copy-and-index decoder:      %9.0f [%.0f, %.0f]\n"
        "  ratio:                                    %9.2f [%.2f, %.2f]  goal at most %.1f x: %s\n",
        decode.library_ns.median, decode.library_ns.min, decode.library_ns.max,
        decode.allocations_per_message, decode.hand_ns.median, decode.hand_ns.min,
        decode.hand_ns.max, decode.ratio.median, decode.ratio.min, decode.ratio.max, kDecodeGoal,
        decode.ratio.median <= kDecodeGoal && decode.allocations_per_message == 0 ? "reached"
                                                                                  : "not reached");
    // Only the ratio's median is recorded; the allocation count and the verdict appear in the
    // printed text alone, and the exit code is 0 even if the goal is missed.
    bench::record_figure("bench_data_path_decode/x_hand_written", decode.ratio.median);
    return 0;
}
