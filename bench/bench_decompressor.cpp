// Throughput of the decompressor stage on typical blocks of market data (records of a topic
// and two data frames, 20 to 200 bytes each), beside LZ4_decompress_safe alone on the same
// blocks:
//   BM_Lz4DecompressSafe   the block decompression only;
//   BM_DecompressMessage   header, block and unpacking into ZeroMQ messages, no sockets;
//   BM_DecompressorStage   the whole stage: the owner forwards the compressed message over the
//                          inproc pair, the poller runs the stage, the owner reads every
//                          unpacked message back.
// items_per_second counts unpacked messages, bytes_per_second uncompressed bytes.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "yrd/Lz4Compressor.h"
#include "yrd/Lz4Metadata.h"
#include "yrd/Poller.h"
#include "yrd/ZmqDecompressor.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"

namespace {

// One generated block in the forms the benchmarks need: the raw records, the serialized header
// that gives their total length, and the LZ4 block made from them. The number of records is kept
// because the benchmarks check and count unpacked messages by it.
struct Block {
    size_t messages = 0;
    std::vector<char> payload;
    std::string metadata;
    std::string compressed;
};

// Writes the length as two bytes, low byte first, then the bytes of the frame: 300 becomes 0x2c
// 0x01. Two bytes hold at most 65535, so a longer frame would get a wrong length.
void appendFrame(std::vector<char>& out, const std::string& frame) {
    out.push_back(static_cast<char>(frame.size() & 0xff));
    out.push_back(static_cast<char>(frame.size() >> 8));
    out.insert(out.end(), frame.begin(), frame.end());
}

// Records that look like a feed: a few hundred topics, a binary header, and field frames of
// repeated ids with changing prices, so that LZ4 finds what it finds on real data.
const Block& block(size_t records) {
    // Blocks are built once per record count, so repeated calls of a benchmark function measure
    // the same data. The returned reference stays valid when other sizes are added, because a
    // std::map does not move its elements.
    static std::map<size_t, Block> cache;
    auto it = cache.find(records);
    if (it != cache.end()) {
        return it->second;
    }
    // Seeding with the record count makes the block the same at each run of the program.
    std::mt19937 rng(static_cast<uint32_t>(records));
    Block b;
    b.messages = records;
    for (size_t r = 0; r < records; ++r) {
        // Each record is this byte, then three length-prefixed frames: topic, header and fields.
        b.payload.push_back(3);
        appendFrame(b.payload, "EQ.XPAR.FR00" + std::to_string(100000 + rng() % 300));
        std::string header(20 + rng() % 40, '\0');
        for (auto& c : header) {
            c = static_cast<char>(rng() % 8);
        }
        appendFrame(b.payload, header);
        std::string fields;
        // A target of 20 to 200 bytes. Whole fields are appended until it is reached and the
        // excess is cut off, so the last field may end in the middle.
        const size_t target = 20 + rng() % 181;
        while (fields.size() < target) {
            fields += "|" + std::to_string(1000 + rng() % 40) + "=" +
                      std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100);
        }
        fields.resize(target);
        appendFrame(b.payload, fields);
    }
    // LZ4_compressBound gives the worst-case size, so the compression cannot run out of room; the
    // string is then cut to the bytes written.
    b.compressed.resize(LZ4_compressBound(static_cast<int>(b.payload.size())));
    const int n =
        LZ4_compress_default(b.payload.data(), &b.compressed[0], static_cast<int>(b.payload.size()),
                             static_cast<int>(b.compressed.size()));
    b.compressed.resize(n > 0 ? static_cast<size_t>(n) : 0);
    yrd::Lz4Metadata metadata;
    metadata.setUncompressedLength(b.payload.size());
    b.metadata.resize(metadata.size());
    metadata.serialize(&b.metadata[0], b.metadata.size());
    return cache.emplace(records, std::move(b)).first->second;
}

// Totals are per-iteration amounts times iterations: 1,000 iterations of a 50-record block count
// as 50,000 items. The ratio is uncompressed over compressed size, so higher means better
// compression.
void setCounters(benchmark::State& state, const Block& b) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.messages));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.payload.size()));
    state.counters["ratio"] =
        static_cast<double>(b.payload.size()) / static_cast<double>(b.compressed.size());
}

zmq::multipart_t compressedMessage(const Block& b) {
    zmq::multipart_t m;
    m.addstr("EQ.XPAR");
    m.addstr(b.metadata);
    m.addstr(b.compressed);
    return m;
}

void BM_Lz4DecompressSafe(benchmark::State& state) {
    const Block& b = block(static_cast<size_t>(state.range(0)));
    std::vector<char> out(b.payload.size());
    for (auto _ : state) {
        const int n = LZ4_decompress_safe(b.compressed.data(), out.data(),
                                          static_cast<int>(b.compressed.size()),
                                          static_cast<int>(out.size()));
        // The output buffer has exactly the payload's size, so a good call returns that number;
        // LZ4 reports an error as a negative one.
        if (n != static_cast<int>(b.payload.size())) {
            state.SkipWithError("LZ4_decompress_safe failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    setCounters(state, b);
}

void BM_DecompressMessage(benchmark::State& state) {
    const Block& b = block(static_cast<size_t>(state.range(0)));
    yrd::Lz4Compressor compressor;
    auto metadata = compressor.createMetadata();
    const zmq::multipart_t message = compressedMessage(b);
    std::vector<zmq::multipart_t> out;
    for (auto _ : state) {
        // The same vector is passed at each iteration, so the size check also catches messages
        // left over from the one before.
        if (!yrd::ZmqDecompressor::decompressMessage(compressor, metadata, message, out) ||
            out.size() != b.messages) {
            state.SkipWithError("decompression failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    setCounters(state, b);
}

void BM_DecompressorStage(benchmark::State& state) {
    const Block& b = block(static_cast<size_t>(state.range(0)));
    auto factory = std::make_shared<yrd::ZmqSocketAdapterFactory>(1, 1023);
    auto poller = std::make_shared<yrd::Poller>("Bench", std::make_shared<yrd::ZmqPollFactory>(),
                                                1000, factory);
    auto stage = std::make_unique<yrd::ZmqDecompressor>(factory, poller,
                                                        std::make_shared<yrd::Lz4Compressor>());
    std::shared_ptr<yrd::ISocket> owner = factory->createShared(ZMQ_PAIR);
    // Zero means no limit in ZeroMQ. It is set before connect() because high-water marks apply
    // only to later connections. The owner starts reading only after poll() returns, so the
    // unpacked messages have to wait in the pair.
    const int unlimited = 0;
    owner->setsockopt(ZMQ_SNDHWM, &unlimited, sizeof(unlimited));
    owner->setsockopt(ZMQ_RCVHWM, &unlimited, sizeof(unlimited));
    // A lost message makes recv() give up after 5 s, and the count check then reports it instead
    // of the benchmark hanging.
    const int timeoutMs = 5000;
    owner->setsockopt(ZMQ_RCVTIMEO, &timeoutMs, sizeof(timeoutMs));
    owner->connect(stage->getAddress());

    zmq::multipart_t received;
    for (auto _ : state) {
        // Built anew inside the timed loop, so this benchmark's time includes copying the
        // compressed block into a message.
        zmq::multipart_t message = compressedMessage(b);
        if (!owner->send(message, 0) || poller->poll(5000) < 1) {
            state.SkipWithError("forwarding failed");
            break;
        }
        size_t got = 0;
        // The count is tested first, so no recv() is tried after the last expected message, where
        // it would wait for the timeout.
        while (got < b.messages && owner->recv(received, 0)) {
            ++got;
        }
        if (got != b.messages) {
            state.SkipWithError("messages missing");
            break;
        }
    }
    setCounters(state, b);
    owner->close();
    // The stage is destroyed before the poller it was built with is released.
    stage.reset();
    poller.reset();
}

BENCHMARK(BM_Lz4DecompressSafe)->Arg(50)->Arg(100)->Arg(200);
BENCHMARK(BM_DecompressMessage)->Arg(50)->Arg(100)->Arg(200);
// Wall-clock time is used because CPU time would leave out whatever the thread spends waiting in
// poll() or recv().
BENCHMARK(BM_DecompressorStage)->Arg(50)->Arg(100)->Arg(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
