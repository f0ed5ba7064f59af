// Cost of the message library on the data path, per format, for a typical
// quote of 20 mixed fields: building it, decoding it from bytes and reading
// every field, and updating fields in place. A memcpy of the same bytes is the
// baseline; the summary prints ns per message and the ratio to it. The
// allocs/msg counter shows that a decode in steady state takes nothing from
// the heap (the pools serve it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"

// Every heap allocation of the process is counted.
static std::atomic<unsigned long long> g_allocs{0};

// Replacing the global operator counts allocations made by the benchmarks, the message library and
// the standard library alike; the default new[] forwards here too. Direct malloc calls are not
// counted. Relaxed order is enough because the counter is only a total and orders no other data.
void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for exhaustion here, so a request for 0
    // bytes asks for 1.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form is replaced together with the plain one, so that whichever the compiler picks,
// memory from malloc goes back through free.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Field ids grouped by the C++ type of their value: 7 + 5 + 2 + 3 and three single ones make the
// 20 fields. Resolving them once keeps name lookups out of the timed loops.
struct Ids {
    unsigned short doubles[7], ints[5], int64s[2], strings[3], chr, datetime, epoch;
};

// Needs the field map loaded already, which ids() sees to. Each name list must keep the length of
// its array in Ids, as the loop bounds are written out by hand.
Ids loadIds() {
    const MD::MD_FieldMap& f = MD::MD_FieldMap::instance();
    Ids ids{};
    const char* d[] = {"BID", "ASK", "TRDPRC_1", "HIGH_1", "LOW_1", "OPEN_PRC", "HST_CLOSE"};
    const char* i[] = {"BIDSIZE", "ASKSIZE", "TRDVOL_1", "NUM_MOVES", "SEQNUM"};
    const char* l[] = {"ACVOL_1", "TURNOVER"};
    const char* s[] = {"DSPLY_NAME", "CURRENCY", "VENDOR_SYMBOL"};
    for (int k = 0; k < 7; ++k)
        ids.doubles[k] = f.nameToId(d[k]);
    for (int k = 0; k < 5; ++k)
        ids.ints[k] = f.nameToId(i[k]);
    for (int k = 0; k < 2; ++k)
        ids.int64s[k] = f.nameToId(l[k]);
    for (int k = 0; k < 3; ++k)
        ids.strings[k] = f.nameToId(s[k]);
    ids.chr = f.nameToId("EXCH_ID");
    ids.datetime = f.nameToId("TRDTIM_1");
    ids.epoch = f.nameToId("MSG_GENESIS");
    return ids;
}

// The static's initializer runs once, on the first call, and loads the map before it looks up
// names in it; later calls only return the stored struct.
const Ids& ids() {
    static const Ids v = [] {
        MD::MD_FieldMap::reload_text(BENCH_DATA_DIR "/md_field_map.txt");
        return loadIds();
    }();
    return v;
}

// Adds all 20 fields, with seq shifting the numeric ones so that successive messages differ: with
// seq 5, doubles[2] gets 107.25 and ints[2] gets 205. The texts and the character stay the same.
void fill(MD::MD_Message& m, int seq) {
    const Ids& k = ids();
    for (int i = 0; i < 7; ++i)
        m.add(k.doubles[i], 100.25 + i + seq);
    for (int i = 0; i < 5; ++i)
        m.add(k.ints[i], 100 * i + seq);
    for (int i = 0; i < 2; ++i)
        m.add(k.int64s[i], 1234567890123LL + seq);
    m.addString(k.strings[0], "EXAMPLE CORP");
    m.addString(k.strings[1], "USD");
    m.addString(k.strings[2], "EXMP.N");
    m.add(k.chr, 'N');
    m.add(k.datetime, MD::MD_DateTime(20261214, 34200000 + seq, -300));
    m.add(k.epoch, MD::MD_EpochNS(1765720800123456789ULL + seq));
}

// Copies the bytes out, because the message that owns them is gone once this returns.
std::vector<unsigned char> wireBytes(unsigned char pb) {
    auto m = MD::MD_Message::createFromPB(pb);
    fill(*m, 0);
    return std::vector<unsigned char>(m->data(), m->data() + m->size());
}

// Call it right after the loop: everything allocated since allocsBefore was read is charged to the
// iterations. Allocations of a warm-up are spread over the run, so 5 of them in 1,000 iterations
// show as 0.005.
void setCounters(benchmark::State& state, unsigned long long allocsBefore, size_t bytes) {
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs/msg"] = (g_allocs.load() - allocsBefore) / n;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_Memcpy(benchmark::State& state) {
    const auto wire = wireBytes(static_cast<unsigned char>(state.range(0)));
    std::vector<unsigned char> out(wire.size());
    const auto before = g_allocs.load();
    for (auto _ : state) {
        std::memcpy(out.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume that memory is read here, so the copy cannot be dropped as a
        // dead store.
        benchmark::ClobberMemory();
    }
    setCounters(state, before, wire.size());
}

void BM_Build(benchmark::State& state) {
    const unsigned char pb = static_cast<unsigned char>(state.range(0));
    // Measured on a message with seq 0, before the allocation count is read, so that this extra
    // build is not charged to the loop.
    const size_t bytes = wireBytes(pb).size();
    int seq = 0;
    const auto before = g_allocs.load();
    for (auto _ : state) {
        auto m = MD::MD_Message::createFromPB(pb);
        // The increment comes first, then the mask: seq 255 gives 255 and 256 gives 0, which
        // bounds the values however long the run is.
        fill(*m, ++seq & 0xff);
        benchmark::DoNotOptimize(m->data());
    }
    setCounters(state, before, bytes);
}

void BM_DecodeReadAll(benchmark::State& state) {
    const auto wire = wireBytes(static_cast<unsigned char>(state.range(0)));
    const Ids& k = ids();
    const auto before = g_allocs.load();
    for (auto _ : state) {
        // The message is released at the end of each iteration, so its release is timed along with
        // the decoding and the reads.
        auto m =
            MD::MD_Message::createFromBytes(wire.data(), static_cast<unsigned int>(wire.size()));
        double d = 0;
        int i = 0;
        long long l = 0;
        char c = 0;
        MD::MD_Message::String s{};
        MD::MD_DateTime dt;
        MD::MD_EpochNS ns;
        for (unsigned short id : k.doubles)
            m->get(id, d);
        for (unsigned short id : k.ints)
            m->get(id, i);
        for (unsigned short id : k.int64s)
            m->get(id, l);
        for (unsigned short id : k.strings)
            m->get(id, s);
        m->get(k.chr, c);
        m->get(k.datetime, dt);
        m->get(k.epoch, ns);
        benchmark::DoNotOptimize(d);
        benchmark::DoNotOptimize(i);
        benchmark::DoNotOptimize(l);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(dt);
        benchmark::DoNotOptimize(ns);
    }
    setCounters(state, before, wire.size());
}

void BM_UpdateInPlace(benchmark::State& state) {
    const unsigned char pb = static_cast<unsigned char>(state.range(0));
    auto m = MD::MD_Message::createFromPB(pb);
    fill(*m, 0);
    const Ids& k = ids();
    int seq = 0;
    const auto before = g_allocs.load();
    for (auto _ : state) {
        ++seq;
        // Same-size values: the payloads are overwritten where they stand.
        m->update(k.doubles[0], 101.0 + seq);
        m->update(k.doubles[1], 102.0 + seq);
        // The mask keeps the value between 70000 and 135535, so it needs more than 16 bits at
        // every step.
        m->update(k.ints[4], 70000 + (seq & 0xffff));
        m->update(k.epoch, MD::MD_EpochNS(1765720800123456789ULL + seq));
        benchmark::DoNotOptimize(m->data());
    }
    setCounters(state, before, m->size());
}

void formats(benchmark::internal::Benchmark* b) {
    // The name becomes part of each run's name, as in "BM_Build/format:N"; PrintSummary builds the
    // same text to find its times, so the two must change together.
    b->ArgName("format");
    for (int pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T})
        b->Arg(pb);
}

BENCHMARK(BM_Memcpy)->Apply(formats);
BENCHMARK(BM_Build)->Apply(formats);
BENCHMARK(BM_DecodeReadAll)->Apply(formats);
BENCHMARK(BM_UpdateInPlace)->Apply(formats);

// Keeps each run's time per message so that the summary can set it beside
// the memcpy of the same bytes.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // A console reporter colours its table unless told otherwise: only a terminal gets colour.
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Aggregates such as a mean over repetitions are left out, as are failed runs. With
            // repetitions, the last one's time stands. No benchmark here sets a time unit, so the
            // figure is in the default nanoseconds.
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintSummary() const {
        std::printf("\n%-10s %-18s %12s %14s\n", "format", "operation", "ns/message", "x memcpy");
        for (int pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
            const std::string arg = "/format:" + std::to_string(pb);
            const auto base = times_.find("BM_Memcpy" + arg);
            for (const char* op :
                 {"BM_Memcpy", "BM_Build", "BM_DecodeReadAll", "BM_UpdateInPlace"}) {
                const auto it = times_.find(op + arg);
                // A benchmark left out by a command-line filter, or one that failed, has no entry
                // and gets no row.
                if (it == times_.end())
                    continue;
                // A ratio of 0.0 means that there is no memcpy time to divide by; otherwise 50 ns
                // against 5 ns gives 10.0.
                const double ratio =
                    base != times_.end() && base->second > 0 ? it->second / base->second : 0.0;
                // op + 3 skips the "BM_" prefix.
                std::printf("%-10s %-18s %12.1f %14.1f\n",
                            pb == MD::PB_ITER_MAP ? "IterMap"
                            : pb == MD::PB_M_INT  ? "mInt"
                                                  : "MsgT",
                            op + 3, it->second, ratio);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ids();
    SummaryReporter reporter;
    // The summary can only follow this call, which fills the reporter's times as the runs finish.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
