#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "channels/ConsumerChannelTypes.h"

namespace Norvane {
namespace Quessel {

// A consumer's registry of its connection components (control, recovery, out-of-band snapshot
// channels and market-data subscribers): per component id its channel type and, while it is
// connected, the address it is connected to. Ids are unique, and so are addresses.
//
// Thread-safe. Lock order: the registry's mutex before a record's mutex, never the reverse.
class ChannelMapping {
public:
    // One registered component. Never changed after construction: a new address means a new
    // record (see update), so a record handed out by get stays valid and keeps its values.
    class Details {
    public:
        Details(const boost::uuids::uuid& id, int type,
                std::optional<std::string> address = std::nullopt);
        // A copy with a mutex of its own.
        Details(const Details& other);
        Details& operator=(const Details&) = delete;

        boost::uuids::uuid get_id() const;
        int get_type() const;
        // The address, or "<No Address>" when the component is not connected.
        std::string get_address() const;
        bool has_address() const;
        // The type's printed name, then " (Address: " + address + ")" when there is one.
        std::string to_string() const;
        // The address, or none when the component is not connected.
        std::optional<std::string> address_copy() const;

    private:
        mutable std::mutex mutex_;
        boost::uuids::uuid id_;
        int type_;
        std::optional<std::string> address_;
    };

    ChannelMapping() = default;
    ChannelMapping(const ChannelMapping&) = delete;
    ChannelMapping& operator=(const ChannelMapping&) = delete;

    // Registers a copy of the record; false (registry unchanged) when its id or its address is
    // registered already.
    bool add(const Details& details);
    // The record registered under the id, or an empty pointer.
    std::shared_ptr<Details> get(const boost::uuids::uuid& id) const;
    // Removes the record of old_id and, only when there was one, registers a copy of details,
    // under one hold of the mutex. False when old_id is unknown (nothing added) or the add
    // fails (the old record then stays removed).
    bool update(const boost::uuids::uuid& old_id, const Details& details);
    // Takes the record of a component that is closed for good out of the registry, which frees
    // its address for another; false when the id is unknown. Records handed out stay readable.
    bool remove(const boost::uuids::uuid& id);

private:
    using DetailsPtr = std::shared_ptr<Details>;

    // Both with the registry mutex held.
    bool remove_unlocked(const boost::uuids::uuid& id);
    bool add_unlocked(const Details& details);

    mutable std::mutex mutex_;
    std::map<boost::uuids::uuid, DetailsPtr> by_id_;
    std::map<int, std::set<DetailsPtr>> by_type_;
    std::map<std::string, DetailsPtr> by_address_;
};

}  // namespace Quessel
}  // namespace Norvane
