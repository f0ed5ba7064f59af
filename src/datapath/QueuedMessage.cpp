#include "datapath/QueuedMessage.h"

#include <limits>
#include <string_view>

#include "datapath/TopicHelpers.h"
#include "md/MD_FieldMap.h"

namespace Norvane {
namespace Quessel {

namespace {

using Storage = MD::PooledStorage<QueuedMessageStorage>;

// Never destroyed, so that a record freed during the exit of the process has a pool to go to.
QueuedMessagePool& process_records() {
    static QueuedMessagePool* const pool = new QueuedMessagePool(1);
    return *pool;
}

// Made at load, so that no fork finds it half made (see ForkHandlers).
[[maybe_unused]] QueuedMessagePool& g_records_made = process_records();

}  // namespace

void* QueuedMessage::operator new(std::size_t size) {
    return Storage::make(size, nullptr, process_records());
}

void* QueuedMessage::operator new(std::size_t size,
                                  const std::shared_ptr<QueuedMessagePool>& pool) {
    return Storage::make(size, pool, process_records());
}

void QueuedMessage::operator delete(void* p) {
    Storage::release(p);
}

void QueuedMessage::operator delete(void* p, const std::shared_ptr<QueuedMessagePool>&) {
    Storage::release(p);
}

bool QueuedMessage::set_message(const zmq::message_t& frame,
                                const MD::MD_Message::Allocator& allocator) {
    message.reset();
    if (frame.size() > std::numeric_limits<unsigned int>::max()) {
        return false;
    }
    message = MD::MD_Message::createFromBytes(static_cast<const unsigned char*>(frame.data()),
                                              static_cast<unsigned int>(frame.size()), allocator);
    return message != nullptr;
}

void QueuedMessage::set_topic(const zmq::message_t& frame) {
    topic.assign(static_cast<const char*>(frame.data()), frame.size());
}

void QueuedMessage::set_topic(const char* data, size_t size) {
    if (data == nullptr) {
        topic.clear();
        return;
    }
    topic.assign(data, size);
}

namespace {

// A text field value; the message's lengths are 16-bit.
MD::MD_Message::String as_field(std::string_view text) {
    return MD::MD_Message::String{text.data(), static_cast<unsigned short>(text.size())};
}

bool fits_field(std::string_view text) {
    return text.size() <= std::numeric_limits<unsigned short>::max();
}

// Only a field the dictionary knows is written (see QueuedMessage::set_genesis).
template <typename T>
void update_known(MD::MD_Message& message, unsigned short id, const T& value) {
    const MD::MD_FieldMap& fields = MD::MD_FieldMap::instance();
    if (fields.findById(id) != fields.end()) {
        message.update(id, value);
    }
}

}  // namespace

bool QueuedMessage::set_topic_fields(int header_version) {
    if (header_version != 1 || !message) {
        return false;
    }
    const TopicView parsed = parse_topic_view(topic.data(), topic.size());
    // A part that a 16-bit field length cannot hold would be cut silently: refused instead.
    if (!parsed.ok || !fits_field(parsed.second) || !fits_field(parsed.third) ||
        !fits_field(parsed.fourth)) {
        return false;
    }
    update_known(*message, TOPIC_NUMBER_FIELD, parsed.number);
    update_known(*message, TOPIC_SECOND_FIELD, as_field(parsed.second));
    update_known(*message, TOPIC_VENDOR_SYMBOL_FIELD, as_field(parsed.fourth));
    update_known(*message, TOPIC_ISO_CODE_FIELD, as_field(parsed.third));
    return true;
}

void QueuedMessage::set_genesis(uint64_t server_timestamp) {
    if (message) {
        update_known(*message, MSG_GENESIS_FIELD, static_cast<long long>(server_timestamp));
    }
}

}  // namespace Quessel
}  // namespace Norvane
