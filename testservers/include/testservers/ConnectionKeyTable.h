#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// The keys agreed with the authentication server, by connection id: the
// authentication server enters each connection id it hands out together with
// the key of that exchange, and the broadcast server looks up the key of the
// connection whose routing id (the connection id's 16 bytes, as the client
// sets it on its control socket) routes a request. Shared by both servers and
// safe to use from any thread. Keys never leave it except through lookup.
class ConnectionKeyTable {
public:
    // The 16 bytes of a connection id given in UUID text form (either case);
    // empty when the text is not a UUID.
    static std::string routing_id(const std::string& connection_id);

    // false (nothing stored) when connection_id is not a UUID text.
    bool set(const std::string& connection_id, const std::vector<unsigned char>& key);
    // The key of the connection with this routing id; false when there is none.
    bool lookup(const std::string& routing_id, std::vector<unsigned char>& key) const;
    void erase(const std::string& routing_id);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<unsigned char>> keys_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
