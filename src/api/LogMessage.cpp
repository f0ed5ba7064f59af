/*
 * The application's copy of one log record. LoggingBridge::sink makes an array of default
 * messages, fills each through set_from_record and passes the array to the logging callback. Each
 * message owns its strings, so a copy made in the callback outlives the array.
 */
#include "LogMessage.h"

#include "zarn/zarn_LogRecord.h"

namespace Norvane {
namespace Quessel {

struct LogMessage::Impl {
    std::string filename;
    std::string text;
    std::uint64_t thread_id = 0;
    std::int64_t time = 0;
    LogLevel level = LEVEL_ALL;
    std::int32_t line_number = 0;
    std::uint32_t microseconds = 0;
};

LogMessage::LogMessage() : impl_(new Impl) {}

LogMessage::LogMessage(const LogMessage& other) : impl_(new Impl(*other.impl_)) {}

// Copies into the existing Impl, so impl_ itself stays the same for the object's whole life.
LogMessage& LogMessage::operator=(const LogMessage& other) {
    if (this != &other) {
        *impl_ = *other.impl_;
    }
    return *this;
}

LogMessage::~LogMessage() {
    delete impl_;
}

const std::string& LogMessage::get_filename() const {
    return impl_->filename;
}

const std::string& LogMessage::get_text() const {
    return impl_->text;
}

std::uint64_t LogMessage::get_thread_id() const {
    return impl_->thread_id;
}

std::int64_t LogMessage::get_time() const {
    return impl_->time;
}

LogMessage::LogLevel LogMessage::get_level() const {
    return impl_->level;
}

int LogMessage::get_line_number() const {
    return impl_->line_number;
}

std::uint32_t LogMessage::get_microseconds() const {
    return impl_->microseconds;
}

// Overwrites every field, so nothing of an earlier record remains in a message that is filled
// again.
void LogMessage::set_from_record(const zarn::LogRecord& record) {
    impl_->filename = record.filename;
    impl_->text = record.text;
    impl_->thread_id = record.thread_id;
    impl_->time = record.time;
    // A level outside LEVEL_ALL to LEVEL_NONE is reported as LEVEL_ALL, so the cast only sees
    // numbers within that range.
    impl_->level = record.level >= LEVEL_ALL && record.level <= LEVEL_NONE
                       ? static_cast<LogLevel>(record.level)
                       : LEVEL_ALL;
    impl_->line_number = record.line_number;
    impl_->microseconds = record.microseconds;
}

}  // namespace Quessel
}  // namespace Norvane
