// Builds one message in each of the three encodings, turns it into bytes,
// decodes the bytes the way the feed does and prints every field by name.
//
//   md_message_demo [field_map.txt]
//
// The field map defaults to the one shipped beside this example.
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "md/MD_DateTime.h"
#include "md/MD_EpochNS.h"
#include "md/MD_FieldMap.h"
#include "md/MD_Message.h"

namespace {

const char* formatName(unsigned char pb) {
    switch (pb) {
        case MD::PB_ITER_MAP: return "IterMap";
        case MD::PB_M_INT: return "mInt";
        case MD::PB_MSG_T: return "MsgT";
        default: return "unknown";
    }
}

// Fills a message with a quote, looking the field ids up by name.
bool fillQuote(MD::MD_Message& msg, const MD::MD_FieldMap& fields) {
    bool ok = true;
    ok &= msg.addString(fields.nameToId("DSPLY_NAME"), "EXAMPLE CORP");
    ok &= msg.addString(fields.nameToId("CURRENCY"), "USD");
    ok &= msg.add(fields.nameToId("EXCH_ID"), 'N');
    ok &= msg.add(fields.nameToId("BID"), 101.25);
    ok &= msg.add(fields.nameToId("ASK"), 101.5);
    ok &= msg.add(fields.nameToId("BIDSIZE"), 300);
    ok &= msg.add(fields.nameToId("ASKSIZE"), 45000);
    ok &= msg.add(fields.nameToId("VOLUME"), 12345678901LL);
    ok &= msg.add(fields.nameToId("TRDTIM_1"), MD::MD_DateTime(20261214, 34200000, -300));
    ok &= msg.add(fields.nameToId("QUOTE_TIME_NS"), MD::MD_EpochNS(1765720800123456789ULL));
    return ok;
}

void printHex(const char* data, unsigned int size) {
    for (unsigned int i = 0; i < size; ++i) {
        std::printf("%02x%s", static_cast<unsigned char>(data[i]), (i % 32 == 31) ? "\n  " : " ");
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "field_map.txt";
    try {
        MD::MD_FieldMap::reload_text(path);
    } catch (const std::exception& e) {
        std::cerr << "cannot load the field map: " << e.what() << "\n";
        return 1;
    }
    const MD::MD_FieldMap& fields = MD::MD_FieldMap::instance();
    std::cout << "field map " << path << ": " << fields.size() << " fields\n";

    for (unsigned char pb : {MD::PB_ITER_MAP, MD::PB_M_INT, MD::PB_MSG_T}) {
        auto built = MD::MD_Message::createFromPB(pb);
        if (!built || !fillQuote(*built, fields)) {
            std::cerr << "cannot build a " << formatName(pb) << " message\n";
            return 1;
        }

        // The bytes are the message: this is what goes on the wire.
        const std::vector<unsigned char> wire(built->data(), built->data() + built->size());
        std::cout << "\n" << formatName(pb) << ": " << wire.size() << " bytes\n  ";
        printHex(built->data(), built->size());

        auto decoded = MD::MD_Message::createFromBytes(wire.data(), wire.size());
        if (!decoded) {
            std::cerr << "cannot decode the " << formatName(pb) << " bytes\n";
            return 1;
        }
        std::cout << "decoded as " << formatName(decoded->getPB()) << ", "
                  << decoded->fieldCount() << " fields:\n"
                  << *decoded;
    }
    return 0;
}
