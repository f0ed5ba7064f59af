/*
 * Builds the quote and trade messages that the benchmarks publish, and the field dictionary they
 * are run with. A Frames object serialises every topic and body when it is made, so that sending
 * only writes a nine-byte header and hands three frames to the socket. The body frames refer to
 * the object's own strings, so it must outlive the messages sent from it.
 */
#include "Frames.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "Fail.h"
#include "System.h"
#include "md/MD_DateTime.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/PBFormat.h"

namespace Norvane::Quessel::data_path_bench {

void load_dictionary() {
    std::ifstream in(std::string(BENCH_DATA_DIR) + "/md_field_map.txt");
    std::stringstream text;
    std::string line;
    while (std::getline(in, line)) {
        // Any existing definition is left out, so that the one appended below is the only one.
        if (line.find("MSG_GENESIS") == std::string::npos) {
            text << line << "\n";
        }
    }
    text << "MSG_GENESIS 1409 INT64\nTOPIC_NUMBER 4 INT\nISO_CODE 17 STRING\n"
            "TOPIC_SECOND 13129 STRING\n";
    // mkdtemp writes the directory's name over the six X characters, so this has to be a writable
    // array.
    char dir[] = "/tmp/bench_data_path_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        fail("mkdtemp: %s", std::strerror(errno));
    }
    const std::string file = std::string(dir) + "/field_map.txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before reload_text reads it.
    std::ofstream(file) << text.str();
    MD::MD_FieldMap::reload_text(file);
    // rmdir removes only an empty directory, so the file goes first.
    std::remove(file.c_str());
    rmdir(dir);
}

// Prices step by 0.25 per topic: topic 4 has a bid of 101 and an ask of 101.05. Without `complete`
// there are 18 fields.
std::string md_bytes(int topic_index, bool complete) {
    std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(MD::PB_MSG_T);
    const double px = 100.0 + topic_index * 0.25;
    m->add(22, px);                                   // BID
    m->add(25, px + 0.05);                            // ASK
    m->add(6, px + 0.01);                             // TRDPRC_1
    m->add(12, px + 1.5);                             // HIGH_1
    m->add(13, px - 1.5);                             // LOW_1
    m->add(19, px - 0.5);                             // OPEN_PRC
    m->add(21, px - 0.2);                             // HST_CLOSE
    m->add(30, 500);                                  // BIDSIZE
    m->add(31, 700);                                  // ASKSIZE
    m->add(178, 100);                                 // TRDVOL_1
    m->add(77, 12345);                                // NUM_MOVES
    m->add(1021, 0);                                  // SEQNUM
    m->add(32, static_cast<long long>(123456789));    // ACVOL_1
    m->add(100, static_cast<long long>(987654321));   // TURNOVER
    m->add(3, "INSTRUMENT NAME");                     // DSPLY_NAME
    m->add(15, "GBP");                                // CURRENCY
    m->add(53, 'L');                                  // EXCH_ID
    m->add(18, MD::MD_DateTime(20240105, 93000, 0));  // TRDTIM_1
    if (complete) {
        m->add(1010, "VOD");                                      // VENDOR_SYMBOL
        m->add(kGenesis, static_cast<long long>(1700000000000));  // MSG_GENESIS
    }
    // Copied with an explicit length, since the serialised bytes may contain zeros.
    return std::string(m->data(), m->size());
}

std::string topic_of(int i) {
    char text[40];
    // Pads to four digits: index 7 gives 7|AB|GB|S0007.
    std::snprintf(text, sizeof text, "7|AB|GB|S%04d", i);
    return text;
}

namespace {
// A server header: version 1, live update, big-endian timestamp.
void write_header(char* header, uint64_t timestamp) {
    header[0] = static_cast<char>(0x10);
    for (int i = 0; i < 8; ++i) {
        // The most significant byte goes first: a timestamp of 258 ends in the bytes 1 and 2.
        header[1 + i] = static_cast<char>((timestamp >> (56 - 8 * i)) & 0xff);
    }
}
}  // namespace

// Reverses write_header; a frame too short to hold a timestamp gives 0.
uint64_t header_time(const zmq::message_t& header) {
    if (header.size() < 9) {
        return 0;
    }
    // Read as unsigned, or bytes from 0x80 up would be sign-extended and spoil the higher bits.
    const auto* bytes = static_cast<const unsigned char*>(header.data());
    uint64_t time = 0;
    for (int i = 1; i < 9; ++i) {
        time = (time << 8) | bytes[i];
    }
    return time;
}

Frames::Frames(int topic_count) {
    for (int i = 0; i < topic_count; ++i) {
        topics.push_back(topic_of(i));
        bodies.push_back(md_bytes(i));
    }
}

bool Frames::send(zmq::socket_t& socket, size_t n, uint64_t timestamp) const {
    // Needs at least one topic, as the index is a modulo by their number.
    const size_t i = n % topics.size();
    char header[9];
    write_header(header, timestamp);
    zmq::message_t body(const_cast<char*>(bodies[i].data()), bodies[i].size(), nullptr);
    // Stops at the first frame that is not sent and returns false.
    return socket.send(zmq::buffer(topics[i]), zmq::send_flags::sndmore) &&
           socket.send(zmq::buffer(header, sizeof header), zmq::send_flags::sndmore) &&
           socket.send(body, zmq::send_flags::none);
}

bool Frames::send(zmq::socket_t& socket, size_t n) const {
    return send(socket, n, wall_ns());
}

}  // namespace Norvane::Quessel::data_path_bench
