#pragma once

// A small field dictionary written to a temporary directory and loaded before
// each test suite, plus helpers to compare message bytes.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "md/FieldType.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"

namespace mdtest {

enum : unsigned short {
    BID = 10,         // INT
    CHR = 11,         // CHAR
    VOLUME = 12,      // INT64
    RATIO = 13,       // FLOAT
    PRICE = 14,       // DOUBLE
    BLOB = 15,        // BUFFER
    STAMP = 16,       // EPOCH_NSEC
    WHEN = 17,        // DATETIME
    SIZE16 = 18,      // SHORT
    PX_WHOLE = 20,    // INT
    PX_NUM = 21,      // INT
    PX_DENOM = 22,    // INT
    ASK = 23,         // INT
    LAST = 24,        // INT
    NAME = 0x0102,    // STRING
    NOTE = 0x0103,    // STRING
    UNKNOWN = 0x0909  // not in the dictionary
};

inline const char* dictionaryText() {
    return "BID 10 INT\n"
           "CHR 11 CHAR\n"
           "VOLUME 12 INT64\n"
           "RATIO 13 FLOAT\n"
           "PRICE 14 DOUBLE\n"
           "BLOB 15 BUFFER\n"
           "STAMP 16 EPOCH_NSEC\n"
           "WHEN 17 DATETIME\n"
           "SIZE16 18 SHORT\n"
           "PX_WHOLE 20 INT\n"
           "PX_NUM 21 INT\n"
           "PX_DENOM 22 INT\n"
           "ASK 23 INT\n"
           "LAST 24 INT\n"
           "NAME 258 STRING\n"
           "NOTE 259 STRING\n";
}

// A directory that is removed (with what it holds) at the end of the test.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/md_test_XXXXXX";
        m_path = mkdtemp(name);
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + m_path + "'";
        if (std::system(cmd.c_str()) != 0)
            std::perror("rm");
    }
    const std::string& path() const { return m_path; }
    std::string write(const std::string& relative, const std::string& text) const {
        const std::string file = m_path + "/" + relative;
        std::ofstream(file) << text;
        return file;
    }

private:
    std::string m_path;
};

// Loads the test dictionary (plus extra triples) as the process-wide one.
inline void loadDictionary(const std::string& extra = std::string()) {
    TempDir dir;
    MD::MD_FieldMap::reload_text(dir.write("field_map.txt", dictionaryText() + extra));
}

class MessageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loadDictionary(); }
};

typedef std::vector<unsigned char> Bytes;

inline Bytes bytesOf(const MD::MD_Message& m) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m.data());
    return Bytes(p, p + m.size());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::unique_ptr<MD::MD_Message> decode(const Bytes& b) {
    return MD::MD_Message::createFromBytes(b.data(), static_cast<unsigned int>(b.size()));
}

inline size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace mdtest
