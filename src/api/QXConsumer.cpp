#include "QXConsumer.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "QXConsumerOptions.h"
#include "api/LoggingBridge.h"
#include "datapath/NotifyQueue.h"
#include "engine/QXConsumerImpl.h"
#include "replay/REConsumerImpl.h"
#include "yrd/ZmqMonitorFactory.h"
#include "yrd/ZmqPollFactory.h"
#include "yrd/ZmqSocketAdapterFactory.h"
#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"

namespace Norvane {
namespace Quessel {

const int QXConsumer::HWM_UNLIMITED;
const int QXConsumer::NO_TIMEOUT;

namespace {

const char kApiVersion[] = "1.3.0";

// One ZeroMQ context per consumer: one I/O thread, at most 1023 sockets.
constexpr int kIoThreads = 1;
constexpr int kMaxSockets = 1023;

ComponentFactories make_factories() {
    ComponentFactories factories;
    factories.socket_factory =
        std::make_shared<yrd::ZmqSocketAdapterFactory>(kIoThreads, kMaxSockets);
    factories.poll_factory = std::make_shared<yrd::ZmqPollFactory>();
    factories.monitor_factory = std::make_shared<yrd::ZmqMonitorFactory>();
    return factories;
}

QXConsumerOptions options_with(int worker_count, int high_watermark) {
    QXConsumerOptions options;
    options.set_worker_count(worker_count).set_high_watermark(high_watermark);
    return options;
}

// The settings treat only REPLAY as replay mode.
bool is_replay(const QXConsumerOptions& options) {
    QXConsumerOptions::Mode mode = QXConsumerOptions::LIVE;
    return options.get_mode(mode) && mode == QXConsumerOptions::REPLAY;
}

// The engine is the live one for LIVE (or no mode) only: any other mode builds the replay engine.
bool is_live(const QXConsumerOptions& options) {
    QXConsumerOptions::Mode mode = QXConsumerOptions::LIVE;
    options.get_mode(mode);
    return mode == QXConsumerOptions::LIVE;
}

QXConsumerImpl* make_engine(const QXConsumerOptions& options) {
    if (is_live(options)) {
        return new QXConsumerImpl(options, make_factories());
    }
    return new REConsumerImpl(options, make_factories());
}

// Held through each call of the application's into a consumer. What the call logs on the
// caller's thread reaches the logging callback as the call returns, once nothing touches the
// consumer any more, so that the callback may destroy it there; run at once, inside the call,
// the callback would leave the call to go on in a destroyed consumer. No lock is held meanwhile.
// (The consumer's own threads hand their lines to the logging bridge's delivery thread.)
using InCall = zarn::LogDeferral;

// The code-0 answer of an operation that replay mode does not run: its line (with the default
// value 0 the operation reports) and its text.
Error replay_answer(const char* line, const char* text) {
    ZARN_LOG(zarn::ZARN_LOG_INFO, line << 0);
    return Error(Error::SUCCESS, text);
}

}  // namespace

// --- construction ------------------------------------------------------------------------------

QXConsumer::QXConsumer(const QXConsumerOptions& options) : impl_(make_engine(options)) {
    // Its event thread calls the application: it must know when main has returned.
    LoggingBridge::watch_exit();
    if (!is_live(impl_->options)) {
        // The replay engine has no heartbeats: no heartbeat thread.
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Created new REConsumer with API version "
                                          << kApiVersion
                                          << " and the following options: " << options);
        return;
    }
    // A live engine's heartbeats come from a thread of its own, which the engine joins.
    QXConsumerImpl* engine = impl_;
    try {
        impl_->heartbeat_thread = std::thread([engine] {
            LoggingBridge::deliver_elsewhere_for_this_thread();  // a consumer's thread
            engine->heartbeat_loop();
        });
    } catch (...) {
        delete impl_;  // stops every thread it started
        throw;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Created new QXConsumer with API version "
                                      << kApiVersion << " and the following options: " << options);
}

QXConsumer::QXConsumer(int /*unused*/, int worker_count)
    : QXConsumer(options_with(worker_count, HWM_UNLIMITED)) {}

QXConsumer::QXConsumer(int /*unused*/, int worker_count, int high_watermark)
    : QXConsumer(options_with(worker_count, high_watermark)) {}

QXConsumer::~QXConsumer() {
    const InCall in_call;
    if (!impl_->in_process_that_made_it()) {
        // A forked child: the engine's threads, which its destruction stops and joins, are the
        // parent's. Left as it is, with everything it holds; nothing is logged either, since the
        // logger's own thread may be the parent's too.
        return;
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "~QXConsumer");
    delete impl_;
    // Every line that the consumer's threads logged (all of them have ended) reaches the logging
    // callback, or the log, before the destruction returns: the application may end the process
    // next, and the callback must not be called after main has returned.
    LoggingBridge::wait_until_delivered();
}

// --- settings ----------------------------------------------------------------------------------

void QXConsumer::timeout_sec(unsigned int seconds) {
    const InCall in_call;
    impl_->set_timeout_sec(seconds);
}

unsigned int QXConsumer::timeout_sec() const {
    const InCall in_call;
    return impl_->get_timeout_sec();
}

// In replay mode the heartbeat and snapshot settings change nothing and read 0.

void QXConsumer::heartbeat_interval_sec(unsigned int seconds) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Can't set heartbeat interval. Replay Mode does not support heartbeats");
        return;
    }
    impl_->set_heartbeat_interval_sec(seconds);
}

unsigned int QXConsumer::heartbeat_interval_sec() const {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support heartbeats");
        return 0;
    }
    return impl_->get_heartbeat_interval_sec();
}

void QXConsumer::heartbeat_timeout_sec(unsigned int seconds) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Can't set heartbeat timeout. Replay Mode does not support heartbeats");
        return;
    }
    impl_->set_heartbeat_timeout_sec(seconds);
}

unsigned int QXConsumer::heartbeat_timeout_sec() const {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support heartbeats");
        return 0;
    }
    return impl_->get_heartbeat_timeout_sec();
}

void QXConsumer::max_snapshot_queue_size(unsigned int messages) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Can't set snapshot queue size. Replay Mode does not support snapshot mode");
        return;
    }
    impl_->set_max_snapshot_queue_size(messages);
}

unsigned int QXConsumer::max_snapshot_queue_size() const {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support snapshot mode");
        return 0;
    }
    return impl_->get_max_snapshot_queue_size();
}

void QXConsumer::snapshot_timeout_sec(unsigned int seconds) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Can't set snapshot timeout. Replay Mode does not support snapshot mode");
        return;
    }
    impl_->set_snapshot_timeout_sec(seconds);
}

unsigned int QXConsumer::snapshot_timeout_sec() const {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support snapshot mode");
        return 0;
    }
    return impl_->get_snapshot_timeout_sec();
}

void QXConsumer::event_cb(EventCallback callback, void* closure) {
    const InCall in_call;
    EventHandler handler;
    handler.callback = callback;
    handler.closure = closure;
    LoggingBridge::watch_exit();
    impl_->set_event_handler(handler);
}

void QXConsumer::event_cb(EventCallback callback) {
    const InCall in_call;
    event_cb(callback, nullptr);
}

bool QXConsumer::is_subscribed(const std::string& topic) const {
    const InCall in_call;
    std::string normalized = topic;
    QXConsumerImpl::normalize_topic(normalized);
    return impl_->subscriptions.contains(normalized);
}

void QXConsumer::enable_latency_tracking(unsigned int interval_sec) {
    const InCall in_call;
    impl_->enable_latency_tracking(interval_sec);
}

void QXConsumer::disable_latency_tracking() {
    const InCall in_call;
    impl_->disable_latency_tracking();
}

// --- session and subscriptions -----------------------------------------------------------------
// The synchronous forms return the engine's outcome; the asynchronous ones hand the current event
// handler to the engine, whose outcome arrives as an event, and drop the returned NoError.

Error QXConsumer::authenticate(const std::string& host, const std::string& user,
                               const std::string& serial, const std::string& key_id,
                               const std::string& key, const std::string& counter,
                               const std::string& path, bool force_input) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        return replay_answer(
            "Replay Mode does not support authentication, returning default value of ",
            "Replay Mode does not use authentication");
    }
    return impl_->authenticate(host, user, serial, key_id, key, counter, path, force_input, false);
}

Error QXConsumer::authenticate(const std::string& host, const std::string& user,
                               const std::string& key_id, const std::string& key,
                               const std::string& counter, const std::string& path,
                               bool force_input) {
    const InCall in_call;
    return authenticate(host, user, std::string(), key_id, key, counter, path, force_input);
}

void QXConsumer::authenticate_async(const std::string& host, const std::string& user,
                                    const std::string& serial, const std::string& key_id,
                                    const std::string& key, const std::string& counter,
                                    const std::string& path, bool force_input) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support authenticate_async");
        return;
    }
    impl_->authenticate(host, user, serial, key_id, key, counter, path, force_input, true);
}

void QXConsumer::authenticate_async(const std::string& host, const std::string& user,
                                    const std::string& key_id, const std::string& key,
                                    const std::string& counter, const std::string& path,
                                    bool force_input) {
    const InCall in_call;
    authenticate_async(host, user, std::string(), key_id, key, counter, path, force_input);
}

Error QXConsumer::connect() {
    const InCall in_call;
    return impl_->connect(false);
}

void QXConsumer::connect_async() {
    const InCall in_call;
    impl_->connect(true, impl_->get_event_handler());
}

Error QXConsumer::log_in(bool request_files) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        return replay_answer("Replay Mode does not support login, returning default value of ",
                             "Replay Mode does not use login");
    }
    return impl_->log_in(request_files, false);
}

void QXConsumer::log_in_async(bool request_files) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support log_in_async");
        return;
    }
    impl_->log_in(request_files, true);
}

Error QXConsumer::subscribe(const std::string& topic, SnapshotMode snapshot_mode,
                            DataMode data_mode) {
    const InCall in_call;
    return impl_->subscribe(topic, snapshot_mode, data_mode, false);
}

void QXConsumer::subscribe_async(const std::string& topic, SnapshotMode snapshot_mode,
                                 DataMode data_mode) {
    const InCall in_call;
    impl_->subscribe(topic, snapshot_mode, data_mode, true);
}

Error QXConsumer::unsubscribe(const std::string& topic) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        return replay_answer(
            "Replay Mode does not support unsubscribe, returning default value of ",
            "Replay Mode does not currently support unsubscribe");
    }
    return impl_->unsubscribe(topic, false);
}

void QXConsumer::unsubscribe_async(const std::string& topic) {
    const InCall in_call;
    impl_->unsubscribe(topic, true);
}

Error QXConsumer::recover(const std::string& topic, long long start, long long end,
                          DataMode data_mode) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        return replay_answer("Replay Mode does not support recover, returning default value of ",
                             "Replay Mode does not currently support recover");
    }
    return impl_->recover(topic, start, end, data_mode, false);
}

void QXConsumer::recover_async(const std::string& topic, long long start, long long end,
                               DataMode data_mode) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support recover_async");
        return;
    }
    impl_->recover(topic, start, end, data_mode, true);
}

Error QXConsumer::request_file(const std::string& file_name, std::string& contents) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        return replay_answer(
            "Replay Mode does not support request_file, returning default value of ",
            "Replay Mode does not currently support request_file");
    }
    return impl_->request_file(file_name, contents, false);
}

void QXConsumer::request_file_async(const std::string& file_name) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support request_file_async");
        return;
    }
    std::string scratch;  // the contents arrive with the event
    impl_->request_file(file_name, scratch, true);
}

Error QXConsumer::request_snapshot(const std::string& topic, DataMode data_mode) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        return replay_answer(
            "Replay Mode does not support request_snapshot, returning default value of ",
            "Replay Mode does not currently support request_snapshot");
    }
    return impl_->request_snapshot(topic, data_mode, false);
}

void QXConsumer::request_snapshot_async(const std::string& topic, DataMode data_mode) {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support request_snapshot_async");
        return;
    }
    impl_->request_snapshot(topic, data_mode, true);
}

Error QXConsumer::disconnect() {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        return replay_answer("Replay Mode does not support disconnect, returning default value of ",
                             "Replay Mode does not use disconnect");
    }
    return impl_->disconnect(false);
}

void QXConsumer::disconnect_async() {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support disconnect");
        return;
    }
    impl_->disconnect(true);
}

Error QXConsumer::stop() {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        return replay_answer("Replay Mode does not support stop, returning default value of ",
                             "Replay Mode does not currently support stop");
    }
    return impl_->stop(false);
}

void QXConsumer::stop_async() {
    const InCall in_call;
    if (is_replay(impl_->options)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Replay Mode does not support stop_async");
        return;
    }
    impl_->stop(true);
}

bool QXConsumer::authenticated() const {
    const InCall in_call;
    return impl_->authenticated();
}

bool QXConsumer::connected() const {
    const InCall in_call;
    return impl_->connected();
}

bool QXConsumer::logged_in() const {
    const InCall in_call;
    return impl_->logged_in();
}

// --- data delivery -----------------------------------------------------------------------------

Error QXConsumer::register_callback(const std::string& prefix, DataCallback callback, void* closure,
                                    uint64_t& notify_socket) {
    const InCall in_call;
    return impl_->register_callback(prefix, callback, closure, MARKET_DATA, notify_socket);
}

Error QXConsumer::register_callback(const std::string& prefix, DataCallback callback, void* closure,
                                    DataSource source, uint64_t& notify_socket) {
    const InCall in_call;
    return impl_->register_callback(prefix, callback, closure, source, notify_socket);
}

Error QXConsumer::unregister_callback(const std::string& prefix) {
    const InCall in_call;
    return impl_->unregister_callback(prefix, MARKET_DATA);
}

Error QXConsumer::unregister_callback(const std::string& prefix, DataSource source) {
    const InCall in_call;
    return impl_->unregister_callback(prefix, source);
}

Error QXConsumer::unregister_callback(uint64_t notify_socket) {
    const InCall in_call;
    return impl_->unregister_callback(notify_socket);
}

Error QXConsumer::get_notify_socket(const std::string& prefix, uint64_t& notify_socket) {
    const InCall in_call;
    return impl_->collector->get_notify_socket(prefix, MARKET_DATA, notify_socket);
}

Error QXConsumer::get_notify_socket(const std::string& prefix, DataSource source,
                                    uint64_t& notify_socket) {
    const InCall in_call;
    return impl_->collector->get_notify_socket(prefix, source, notify_socket);
}

// A data callback may destroy this consumer: the collector is held for the whole call, so that
// the dispatch returns on live memory; nothing of the consumer is touched after it.
Error QXConsumer::dispatch(long timeout_ms) {
    const InCall in_call;
    const std::shared_ptr<Collector> collector = impl_->collector;
    return collector->dispatch(timeout_ms);
}

Error QXConsumer::dispatch_fd(uint64_t notify_socket) {
    const InCall in_call;
    const std::shared_ptr<Collector> collector = impl_->collector;
    return collector->dispatch_fd(notify_socket);
}

void QXConsumer::set_notify_queue_message_limit(uint64_t messages) {
    const InCall in_call;
    QXConsumerImpl::set_notify_queue_message_limit(messages);
}

uint64_t QXConsumer::get_notify_queue_message_limit() const {
    const InCall in_call;
    return NotifyQueue::message_limit.load();
}

void QXConsumer::set_notify_queue_time_limit_ms(int milliseconds) {
    const InCall in_call;
    QXConsumerImpl::set_notify_queue_time_limit_ms(milliseconds);
}

int QXConsumer::get_notify_queue_time_limit_ms() const {
    const InCall in_call;
    return NotifyQueue::time_limit_ms.load();
}

}  // namespace Quessel
}  // namespace Norvane
