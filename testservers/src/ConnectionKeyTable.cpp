/*
 * Keeps one key per connection in a map indexed by the binary form of the connection id, not by
 * its text. set takes the text and converts it itself, while lookup and erase expect the converted
 * bytes, so a caller that holds text goes through routing_id first. One mutex guards the map.
 */
#include "testservers/ConnectionKeyTable.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Gives 16 bytes for a well-formed id and an empty string otherwise. Letter case is lost, so "AB"
// and "ab" name the same connection. The result may hold zero bytes and must be handled by its
// size.
std::string ConnectionKeyTable::routing_id(const std::string& connection_id) {
    // 8-4-4-4-12 hexadecimal digits, nothing before or after.
    if (connection_id.size() != 36) {
        return std::string();
    }
    std::string bytes;
    int high = -1;
    for (size_t i = 0; i < connection_id.size(); ++i) {
        const char c = connection_id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') {
                return std::string();
            }
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0) {
            return std::string();
        }
        // high is -1 while the first digit of a pair is awaited. Hyphens follow an even number of
        // digits, so they never split a pair: "7f" gives 7 * 16 + 15 = 127.
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + digit));
            high = -1;
        }
    }
    return bytes;
}

bool ConnectionKeyTable::set(const std::string& connection_id,
                             const std::vector<unsigned char>& key) {
    const std::string id = routing_id(connection_id);
    if (id.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call for the same id replaces the earlier key.
    keys_[id] = key;
    return true;
}

bool ConnectionKeyTable::lookup(const std::string& routing_id,
                                std::vector<unsigned char>& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = keys_.find(routing_id);
    if (found == keys_.end()) {
        return false;
    }
    key = found->second;
    return true;
}

void ConnectionKeyTable::erase(const std::string& routing_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.erase(routing_id);
}

size_t ConnectionKeyTable::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.size();
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
