/*
 * Keeps a thread-safe registry of channel records, reachable by id, by address and by type, with
 * one shared record behind all three indexes. Public calls take the registry mutex and hand the
 * work to the unlocked helpers, which rely on the caller holding it. Each record has a mutex of
 * its own, so a record obtained from the registry can be read without the registry lock. Where
 * both are held, the registry mutex is taken first.
 */
#include "channels/ChannelMapping.h"

#include <utility>

#include <boost/uuid/uuid_io.hpp>

#include "zarn/zarn_Log.h"

namespace Norvane {
namespace Quessel {

ChannelMapping::Details::Details(const boost::uuids::uuid& id, int type,
                                 std::optional<std::string> address)
    : id_(id), type_(type), address_(std::move(address)) {}

// The members are assigned in the body rather than in an initializer list, because the source's
// mutex must be held before any of them is read. The mutex itself is not copied: the new record
// starts with its own.
ChannelMapping::Details::Details(const Details& other) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    id_ = other.id_;
    type_ = other.type_;
    address_ = other.address_;
}

boost::uuids::uuid ChannelMapping::Details::get_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
}

int ChannelMapping::Details::get_type() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return type_;
}

std::string ChannelMapping::Details::get_address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The placeholder is ordinary text to a caller; has_address() or address_copy() tells a
    // missing address from a real one.
    return address_ ? *address_ : std::string("<No Address>");
}

bool ChannelMapping::Details::has_address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address_.has_value();
}

std::optional<std::string> ChannelMapping::Details::address_copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

std::string ChannelMapping::Details::to_string() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = ConsumerChannelTypes::channel_name(type_);
    // Reads address_ directly: get_address() would lock mutex_ again, and a std::mutex must not be
    // locked twice by one thread.
    if (address_) {
        text += " (Address: " + *address_ + ")";
    }
    return text;
}

bool ChannelMapping::add(const Details& details) {
    std::lock_guard<std::mutex> lock(mutex_);
    return add_unlocked(details);
}

std::shared_ptr<ChannelMapping::Details> ChannelMapping::get(const boost::uuids::uuid& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = by_id_.find(id);
    // An unknown id gives an empty pointer. A found record is the registry's own entry, not a
    // copy, and the shared pointer keeps it alive even after its removal.
    return it == by_id_.end() ? DetailsPtr() : it->second;
}

bool ChannelMapping::update(const boost::uuids::uuid& old_id, const Details& details) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removing first lets the new details reuse the old id or address, which add_unlocked would
    // otherwise refuse as a duplicate.
    if (!remove_unlocked(old_id)) {
        return false;
    }
    return add_unlocked(details);
}

bool ChannelMapping::remove(const boost::uuids::uuid& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return remove_unlocked(id);
}

bool ChannelMapping::add_unlocked(const Details& details) {
    // The registry keeps its own copy, so the caller's record never aliases an entry.
    const DetailsPtr record = std::make_shared<Details>(details);
    const boost::uuids::uuid id = record->get_id();
    const int type = record->get_type();
    const std::optional<std::string> address = record->address_copy();
    bool result = true;

    // Every insertion is tried, and each successful one is undone when any of them failed, so
    // a refused record leaves no trace.
    const auto id_insert = by_id_.emplace(id, record);
    result = result && id_insert.second;

    bool address_inserted = false;
    std::map<std::string, DetailsPtr>::iterator address_it;
    // A record without an address skips this index, so several of them can be registered side by
    // side.
    if (address) {
        const auto address_insert = by_address_.emplace(*address, record);
        address_inserted = address_insert.second;
        address_it = address_insert.first;
        result = result && address_inserted;
    }

    auto& type_set = by_type_[type];
    const auto type_insert = type_set.insert(record);
    result = result && type_insert.second;

    // With a new id but an address already taken, the id and type entries are erased again, while
    // address_it points at the other record's entry, which address_inserted being false protects.
    if (!result) {
        if (type_insert.second) {
            type_set.erase(type_insert.first);
        }
        if (address_inserted) {
            by_address_.erase(address_it);
        }
        if (id_insert.second) {
            by_id_.erase(id_insert.first);
        }
    }
    return result;
}

bool ChannelMapping::remove_unlocked(const boost::uuids::uuid& id) {
    const auto id_it = by_id_.find(id);
    if (id_it == by_id_.end()) {
        return false;
    }
    // This copy keeps the record alive once the id entry is erased, as its type and address are
    // still needed to find the other entries.
    const DetailsPtr record = id_it->second;
    by_id_.erase(id_it);

    const int type = record->get_type();
    const std::optional<std::string> address = record->address_copy();
    if (address) {
        const auto address_it = by_address_.find(*address);
        // The address entry is erased only if it holds this very record, so another channel's
        // entry under the same address survives.
        if (address_it != by_address_.end() && address_it->second == record) {
            by_address_.erase(address_it);
        } else {
            ZARN_LOG(zarn::ZARN_LOG_WARN,
                     "Channel with id " << boost::uuids::to_string(id) << " has valid address "
                                        << *address << ", but had no entry in the address mapping");
        }
    }

    const auto type_it = by_type_.find(type);
    if (type_it == by_type_.end()) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "Channel with id "
                                          << boost::uuids::to_string(id) << " has type " << type
                                          << ", but that type does not exist in the type mapping");
    } else if (type_it->second.erase(record) == 0) {
        // A missing index entry is only logged: the id entry is already gone, so the removal still
        // counts as done.
        ZARN_LOG(zarn::ZARN_LOG_WARN, "Channel with id "
                                          << boost::uuids::to_string(id) << " has type " << type
                                          << ", but did not exist in the set for that type");
    }
    return true;
}

}  // namespace Quessel
}  // namespace Norvane
