// What the field-map fuzz targets share. Each input is written to a file and loaded as the
// dictionary while messages made under the previous one are still alive; those messages are
// then read, printed, serialised, decoded, copied and updated under the new dictionary, the new
// dictionary's tables are checked against each other, and new messages are made with its fields
// (taking the indexes the old messages gave back to the pools). Any read or write outside a
// buffer shows up under AddressSanitizer; a dictionary whose tables disagree, or an old message
// that answers for a field with another one, stops the run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MessageReads.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"
#include "md/MD_Variant.h"
#include "md/PBFormat.h"
#include "md/PriceOutput.h"

namespace field_map_fuzz {

using message_fuzz::consume;
using message_fuzz::g_sink;
using message_fuzz::read_field;

// New messages take at most this many fields of a fuzzed dictionary, which may hold 65,535.
constexpr unsigned kMaxNewFields = 256;

inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "field map fuzz: %s\n", what);
        std::abort();
    }
}

// The file each input is written to, in a directory of this process's own.
inline const std::string& input_path() {
    static const std::string path = [] {
        char dir[] = "/tmp/nvqqx_field_map_fuzz_XXXXXX";
        check(mkdtemp(dir) != nullptr, "cannot make a directory for the input file");
        static const std::string kept = dir;
        std::atexit([] {
            std::remove((kept + "/input").c_str());
            rmdir(kept.c_str());
        });
        return kept + "/input";
    }();
    return path;
}

inline void write_input(const uint8_t* data, size_t size) {
    std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(static_cast<bool>(out), "cannot write the input file");
}

// Every lookup of the dictionary agrees with every other.
inline void check_dictionary(const MD::MD_FieldMap& map) {
    unsigned short largest = 0;
    for (unsigned c = 0; c < map.size(); ++c) {
        const auto entry = map.findByCompact(static_cast<unsigned short>(c));
        check(entry != map.end(), "a compact id below the size has no entry");
        check(entry->compact == c, "an entry sits at another compact id");
        check(map.findById(entry->id) == entry, "an entry is not found by its id");
        check(entry->id != MD::MD_FieldMap::END_OF_FIELDS, "the end-of-fields id was accepted");
        unsigned short compact = 0;
        unsigned char type = 0;
        check(map.lookup(entry->id, compact, type) && compact == c && type == entry->type,
              "the flat slot of an id disagrees with its entry");
        check(map.idToName(entry->id) == entry->name, "idToName disagrees with the entry");
        const auto named = map.findByName(entry->name);
        check(named != map.end() && named->name == entry->name && named->id >= entry->id,
              "a name does not lead to its entry with the largest id");
        largest = std::max(largest, entry->id);
    }
    check(map.findByCompact(map.size()) == map.end(), "the compact table runs past the size");
    check(map.largest_id() == largest, "the largest id is not the largest entry's");
}

// A value of each kind for every field of the dictionary: add refuses the kinds that are not
// the field's type.
inline void fill(MD::MD_Message& message, const MD::MD_FieldMap& map, unsigned most) {
    static const char kBytes[] = {1, 2, 3, 0, 5};
    for (unsigned c = 0; c < map.size() && c < most; ++c) {
        const unsigned short id = map.findByCompact(static_cast<unsigned short>(c))->id;
        message.add(id, 'c');
        message.add(id, 1000 + static_cast<int>(c));
        message.add(id, 1LL << 40);
        message.add(id, 1.5f);
        message.add(id, 2.25);
        message.add(id, std::string("text"));
        message.add(id, MD::MD_Message::Buffer{kBytes, sizeof(kBytes)});
        message.add(id, MD::MD_DateTime(20240131, 123456789, 60));
        message.add(id, MD::MD_EpochNS(1700000000123456789ULL));
    }
}

// The message read, walked and printed (plainly and in price mode) under the current dictionary.
inline void read_message(const MD::MD_Message& message, const std::set<unsigned short>& ids) {
    std::vector<unsigned short> own;
    message.get_field_ids(own);
    for (unsigned short id : own)
        read_field(message, id);
    for (unsigned short id : ids)
        read_field(message, id);
    for (auto it = message.begin(); it != message.end(); ++it)
        g_sink = it->first;
    std::ostringstream printed;
    printed << message;
    try {
        printed << MD::PriceOutput(message);
    } catch (const std::domain_error&) {
        // Price mode names every field: one the dictionary does not know throws.
    }
    consume(printed.str().data(), printed.str().size());
}

// The ids of the dictionary, up to a bound, and a few it does not hold.
inline std::set<unsigned short> ids_of(const MD::MD_FieldMap& map) {
    std::set<unsigned short> ids = {0, 1, static_cast<unsigned short>(map.largest_id() + 1),
                                    MD::MD_FieldMap::END_OF_FIELDS};
    for (unsigned c = 0; c < map.size() && c < kMaxNewFields; ++c)
        ids.insert(map.findByCompact(static_cast<unsigned short>(c))->id);
    return ids;
}

// A field that both a message made under the old dictionary and a fresh decode of its bytes can
// read is one field to both: the old index never answers for an id with another field. Only mInt
// and MsgT are compared: their fields carry their lengths, while IterMap lays its fields out by
// the dictionary, so a dictionary that types them otherwise reads the same bytes otherwise.
inline void check_same_fields(const MD::MD_Message& old, const MD::MD_Message& fresh,
                              const std::set<unsigned short>& ids) {
    if (old.getPB() == MD::PB_ITER_MAP)
        return;
    for (unsigned short id : ids) {
        unsigned char old_type = 0, fresh_type = 0;
        unsigned int old_size = 0, fresh_size = 0;
        const char* old_raw = nullptr;
        const char* fresh_raw = nullptr;
        try {
            old_raw = old.getRaw(id, old_type, old_size);
            fresh_raw = fresh.getRaw(id, fresh_type, fresh_size);
        } catch (const std::domain_error&) {
            continue;  // mInt asks the dictionary for the type of the id
        }
        if (old_raw != nullptr && fresh_raw != nullptr) {
            check(old_type == fresh_type && old_size == fresh_size &&
                      std::memcmp(old_raw, fresh_raw, old_size) == 0,
                  "a message made before the reload reads another field than its bytes hold");
        }
    }
}

// Everything a message made under the old dictionary can still be asked once the new one is in.
inline void use_old_message(MD::MD_Message& message, const std::set<unsigned short>& ids) {
    read_message(message, ids);

    // Its bytes, decoded again, and copied field by field into a new message.
    const std::string bytes(message.data(), message.size());
    auto decoded = MD::MD_Message::createFromBytes(
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    if (decoded) {
        read_message(*decoded, ids);
        check_same_fields(message, *decoded, ids);
    }
    auto copy = MD::MD_Message::createFromPB(MD::PB_MSG_T);
    copy->copyMsg(message);
    read_message(*copy, ids);
    auto clone = message.clone();
    read_message(*clone, ids);

    // Updated in place (or moved to the end) and erased.
    std::vector<unsigned short> own;
    message.get_field_ids(own);
    for (unsigned short id : own) {
        MD::MD_Variant value;
        if (message.get(id, value))
            message.update(id, value);
        message.update(id, 7);
        message.updateString(id, "updated");
    }
    read_message(message, ids);
    if (!own.empty())
        message.erase(own.front());
    message.erase(std::vector<unsigned short>(own.begin(), own.end()));
    read_message(message, ids);
}

// One run: messages under the known dictionary, the input loaded by `load` (which may throw
// std::exception for an input it refuses), then the old messages used and new ones made.
template <typename Load>
int run(const uint8_t* data, size_t size, Load load) {
    MD::MD_FieldMap::reload_text(FUZZ_DATA_DIR "/field_map.txt");
    const MD::MD_FieldMap& map = MD::MD_FieldMap::instance();
    std::vector<std::unique_ptr<MD::MD_Message>> old;
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        old.push_back(MD::MD_Message::createFromPB(pb));
        fill(*old.back(), map, kMaxNewFields);
    }
    const std::set<unsigned short> old_ids = ids_of(map);

    write_input(data, size);
    try {
        load(input_path());
    } catch (const std::exception&) {
        // Refused: the dictionary is left as far as it was read, and must still be whole.
    }
    check_dictionary(map);

    std::set<unsigned short> ids = ids_of(map);
    ids.insert(old_ids.begin(), old_ids.end());
    for (auto& message : old)
        use_old_message(*message, ids);
    old.clear();

    // New messages, on the indexes the old ones gave back.
    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        auto message = MD::MD_Message::createFromPB(pb);
        fill(*message, map, kMaxNewFields);
        read_message(*message, ids);
        const std::string bytes(message->data(), message->size());
        auto decoded =
            MD::MD_Message::createFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<unsigned>(bytes.size()));
        check(decoded != nullptr, "a message made here does not decode");
        read_message(*decoded, ids);
    }
    return 0;
}

// Refused fields are reported on the standard error stream: keep the fuzzer's output readable.
inline void quiet() {
    std::cerr.setstate(std::ios::badbit);
}

}  // namespace field_map_fuzz
