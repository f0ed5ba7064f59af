#include "engine/QXConsumerImpl.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/program_options.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/LoggingBridge.h"
#include "api/OptionRanges.h"
#include "channels/ConsumerChannelTypes.h"
#include "channels/ControlChannel.h"
#include "channels/OutOfBandSnapshotChannel.h"
#include "channels/RecoveryChannel.h"
#include "datapath/NotifyQueue.h"
#include "engine/CallbackThreadRegistry.h"
#include "md/HeapRelease.h"
#include "protocol/ForceDisconnect.h"
#include "protocol/OneTimeTopic.h"
#include "protocol/ServerMessages.h"
#include "zarn/zarn_DebugCategory.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"
#include "zarn/zarn_OpenSslUse.h"
#include "zarn/zarn_file.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

// Never destroyed, as every text and table that the library's threads read: a consumer still
// alive at the exit reads them while the exit destroys static objects.
const std::string& QXConsumerImpl::kShuttingDown = *new std::string("Consumer is shutting down");
const std::string& QXConsumerImpl::kConnectionClosed = *new std::string("Connection closed");
const std::string& QXConsumerImpl::kAuthenticationCancelled =
    *new std::string("Authentication was cancelled by disconnect");
const std::string& QXConsumerImpl::kDroppedBeforeAnswer = *new std::string(
    " dropped before the server answered; the request may have reached the "
    "server, and is not sent again");
const std::string& QXConsumerImpl::kConfigurationFile = *new std::string("./etc/nvqqx.cfg");
const std::string& QXConsumerImpl::kEndedBeforeConfirmed =
    *new std::string(" was ended by the server before it confirmed it");

namespace {

constexpr int64_t kQueueWaitMs = 1000;

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

QXConsumerImpl::QXConsumerImpl(const QXConsumerOptions& consumer_options,
                               const ComponentFactories& component_factories,
                               CommandHandlers command_handlers)
    // Checked before anything starts: a value out of range is refused with its option's name.
    : options(OptionRanges::check(consumer_options)),
      handlers(std::move(command_handlers)),
      uuid_generator(std::make_shared<yrd::LockingUuidGenerator>()),
      factories(component_factories),
      // A synchronous call made on it would stall every timer of the consumer; what its handlers
      // log reaches an application's logging callback on another thread, as for every thread of
      // the consumer's.
      timer_manager(std::make_shared<yrd::TimerManager>(
          [] {
              register_callback_thread(std::this_thread::get_id());
              LoggingBridge::deliver_elsewhere_for_this_thread();
          },
          [] { unregister_callback_thread(std::this_thread::get_id()); })),
      latency_tracker(std::make_shared<LatencyTracker>(1, timer_manager)),
      on_message(
          [this](const std::shared_ptr<ServerMessage>& message) { on_server_message(message); }),
      channel_mapping(std::make_shared<ChannelMapping>()),
      connection_info(std::make_unique<ConnectionInfo>(channel_mapping)),
      channels(create_channels()),
      control_channel_id(channels->get_control_channel()->get_id()),
      recovery_channel_id(channels->get_recovery_channel()->get_id()),
      snapshot_channel_id(channels->get_out_of_band_snapshot_channel()->get_id()),
      subscriptions(timer_manager, on_message) {
    try {
        start();
    } catch (...) {
        stop_threads();
        stop_components();
        fail_outstanding_commands();
        throw;
    }
}

QXConsumerImpl::~QXConsumerImpl() {
    shutdown();
}

void QXConsumerImpl::shutdown() {
    // Before anything waits: an authentication in flight holds the socket thread.
    connection_info->stop_authentication(kShuttingDown);
    if (shut_down) {
        return;
    }
    shut_down = true;
    {
        std::lock_guard<std::mutex> lock(sync_calls_mutex);
        destruction_begun = true;
    }
    // A synchronous call that timed out may be looking names up for its text: it answers at
    // once, and never waits for a name server that the destruction would wait for.
    connection_info->stop_name_lookups();
    // First: no recovery step may run, nor a retry wait hold the destruction, from here on.
    recoverer.stop();
    stop_threads();
    // The synchronous callers were released: what they still do reads the engine.
    wait_for_sync_calls();
    // What the components post while they stop is failed the same way.
    stop_components();
    fail_outstanding_commands();
}

QXConsumerImpl::SyncCall::SyncCall(QXConsumerImpl& engine, bool async)
    : engine_(engine), sync_(!async) {
    if (!sync_) {
        return;
    }
    // The destruction waits for the call: a logging callback must not run inside it, where it
    // could wait for a lock of the application's that the destroying thread holds.
    zarn::LogDeferral::enter();
    std::lock_guard<std::mutex> lock(engine_.sync_calls_mutex);
    refused_ = engine_.destruction_begun;
    if (!refused_) {
        ++engine_.sync_calls;
    }
}

QXConsumerImpl::SyncCall::~SyncCall() {
    if (!sync_) {
        return;
    }
    if (!refused_) {
        // Notified under the lock: the engine may go as soon as it is released.
        std::lock_guard<std::mutex> lock(engine_.sync_calls_mutex);
        if (--engine_.sync_calls == 0) {
            engine_.sync_calls_left.notify_all();
        }
    }
    zarn::LogDeferral::leave();
}

bool QXConsumerImpl::destroying() {
    std::lock_guard<std::mutex> lock(sync_calls_mutex);
    return destruction_begun;
}

void QXConsumerImpl::wait_for_sync_calls() {
    std::unique_lock<std::mutex> lock(sync_calls_mutex);
    sync_calls_left.wait(lock, [this] { return sync_calls == 0; });
}

bool QXConsumerImpl::in_process_that_made_it() const {
    return zarn::ProcessCurrentId() == made_in_process;
}

void QXConsumerImpl::start() {
    inhouse = read_configuration_file(kConfigurationFile);

    int worker_count = 1;
    if (!options.get_worker_count(worker_count) || worker_count < 1) {
        worker_count = 1;
    }
    register_callback_thread(channels->get_control_channel()->get_thread_id());

    for (int i = 0; i < worker_count; ++i) {
        worker_ids.push_back(uuid_generator->generate());
        workers.emplace_back();
        workers[i] = std::make_shared<Worker>(
            on_message,
            [this](const std::string& topic, unsigned count, const Error& result,
                   const std::string& one_time_topic) {
                on_snapshot_complete(topic, count, result, one_time_topic);
            },
            worker_ids[i], get_high_watermark(), factories, latency_tracker, timer_manager);
        workers[i]->start();
        register_callback_thread(workers[i]->get_thread_id());
    }

    collector = std::make_shared<Collector>(get_data_queues(), latency_tracker, timer_manager,
                                            static_cast<size_t>(std::max(get_high_watermark(), 0)));
    collector->start();

    // The consumer's threads hand the application's logging callback their lines on another
    // thread: the callback may destroy the consumer, which joins them.
    socket_thread = std::thread([this] {
        LoggingBridge::deliver_elsewhere_for_this_thread();
        consume_commands();
    });
    start_latch.wait();
    if (socket_error) {
        socket_thread.join();
        std::rethrow_exception(socket_error);
    }
    event_thread = std::thread([this] {
        LoggingBridge::deliver_elsewhere_for_this_thread();
        event_loop();
    });
}

void QXConsumerImpl::stop_threads() {
    running = false;
    {
        std::lock_guard<std::mutex> lock(heartbeat_mutex);
        heartbeat_cv.notify_all();
    }
    // Closed first, so that nothing queued later is missed; then every caller that waits is
    // released before any thread is joined: an event callback inside a synchronous call would
    // otherwise hold the join of the event thread for the call's whole time-out.
    commands.wake();
    events.wake();
    fail_outstanding_commands();
    if (heartbeat_thread.joinable()) {
        ZARN_DEBUG(zarn::DEB_TRACE, "Waiting for heartbeat thread to end");
        heartbeat_thread.join();
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "Heartbeat thread ended");
    if (socket_thread.joinable()) {
        ZARN_DEBUG(zarn::DEB_TRACE, "Waiting for socket thread to end");
        socket_thread.join();
    }
    // What the socket thread's last command left pending.
    fail_outstanding_commands();
    // Deliveries end before the event thread is joined: a data callback may be destroying the
    // consumer while an event callback waits in unregister_callback for that very call, and the
    // stop ends that wait. The socket thread has ended, so none of its commands is left to need
    // the data path.
    if (collector) {
        collector->stop();
    }
    if (event_thread.joinable()) {
        if (event_thread.get_id() == std::this_thread::get_id()) {
            // Destroyed by one of its own event callbacks: the thread cannot join itself. It
            // ends as soon as that callback returns, without touching the engine again.
            event_thread.detach();
        } else {
            ZARN_DEBUG(zarn::DEB_TRACE, "Waiting for event thread to end");
            event_thread.join();
        }
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "Event thread ended");
}

void QXConsumerImpl::stop_components() {
    // The components stop while everything their callbacks use is still there. Each may take up
    // to its poll time-out to notice, so they stop side by side rather than one after another.
    std::vector<std::shared_ptr<ZmqComponent>> components(workers.begin(), workers.end());
    for (const auto& subscriber : subscription_map().get_subscribers()) {
        components.push_back(subscriber);
    }
    if (channels) {
        components.push_back(channels->get_control_channel());
        components.push_back(channels->get_recovery_channel());
        components.push_back(channels->get_out_of_band_snapshot_channel());
    }
    std::vector<std::thread> stoppers;
    auto stop_aside = [&stoppers](std::function<void()> stop) {
        try {
            stoppers.emplace_back([stop] {
                LoggingBridge::deliver_elsewhere_for_this_thread();
                stop();
            });
        } catch (const std::system_error&) {
            stop();  // no thread to spare: one after another then
        }
    };
    for (const auto& component : components) {
        if (component) {
            stop_aside([component] { component->stop(); });
        }
    }
    for (auto& stopper : stoppers) {
        stopper.join();
    }
    // Stopped by stop_threads rather than destroyed: a data callback that destroys the consumer
    // runs inside a dispatch, which still holds the collector and returns on it.
    collector.reset();
    workers.clear();
    channels.reset();
}

void QXConsumerImpl::fail_outstanding_commands() {
    std::vector<std::shared_ptr<Command>> outstanding = commands.take_all();
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        for (const auto& entry : pending) {
            outstanding.push_back(entry.second);
        }
        if (in_flight) {
            outstanding.push_back(in_flight);
        }
    }
    {
        std::lock_guard<std::mutex> lock(timed_mutex);
        for (const auto& entry : timed_commands) {
            outstanding.push_back(entry.second);
        }
    }
    for (const auto& command : outstanding) {
        bool answer = false;
        {
            std::lock_guard<std::mutex> lock(command->mutex);
            if (command->finished) {
                continue;
            }
            command->finished = true;
            answer = settle(*command);
            command->shut_down = answer;
        }
        // Only what the handlers never write is read here. No event is made: none is delivered
        // once stopping began (and a handler may be re-typing the command); recovery has
        // stopped, so it is not told either.
        forget_pending(*command);
        forget_timed(*command);
        if (answer && !command->async) {
            command->latch->count_down();
        }
    }
}

Error QXConsumerImpl::waited_outcome(Command& command) {
    {
        std::lock_guard<std::mutex> lock(command.mutex);
        if (command.shut_down) {
            return Error(Error::OPERATION_FAILED, kShuttingDown);
        }
    }
    // Completed by its handler or its answer: the latch ordered their writes before this read.
    return command.error;
}

// --- submission ------------------------------------------------------------------------------

int QXConsumerImpl::clamp_timeout(unsigned seconds) {
    return seconds > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(seconds);
}

Error QXConsumerImpl::submit(CommandType type, const std::vector<boost::any>& args, bool async,
                             const EventHandler& handler, std::shared_ptr<Command>* submitted,
                             bool ahead) {
    if (!running) {
        return Error(Error::OPERATION_FAILED, kShuttingDown);
    }
    const SyncCall stay(*this, async);
    if (stay.refused()) {
        return Error(Error::OPERATION_FAILED, kShuttingDown);
    }
    auto command = std::make_shared<Command>();
    if (submitted != nullptr) {
        *submitted = command;
    }
    int timeout = 0;
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        timeout = clamp_timeout(timeout_sec);
    }
    const Error refused = command->init(type, args, async, timer_manager, timeout, handler);
    if (refused != Error::NoError) {
        return refused;
    }
    const bool queued =
        ahead ? commands.enqueue_ahead(command, CommandQueue::OPERATIONS, &is_disconnect)
              : commands.enqueue(command, CommandQueue::OPERATIONS);
    if (!queued) {
        return Error(Error::OPERATION_FAILED, kShuttingDown);
    }
    return wait_for_command(command);
}

bool QXConsumerImpl::is_disconnect(const Command& command) {
    return command.type == DISCONNECT;
}

bool QXConsumerImpl::end_queued_operations(std::shared_ptr<Command>& earlier) {
    // Ending an earlier disconnect would report the session it was to close as cut off, although
    // that session closes as it asked.
    const std::vector<std::shared_ptr<Command>> queued =
        commands.take_operations(&is_disconnect, &earlier);
    size_t ended = 0;
    for (const std::shared_ptr<Command>& command : queued) {
        {
            std::lock_guard<std::mutex> lock(command->mutex);
            if (command->finished) {
                continue;  // its caller timed out in the queue: answered already
            }
        }
        // Not taken by the socket thread: nothing else writes its outcome.
        command->error = command->type == UNSUBSCRIBE || command->type == STOP
                             ? Error::NoError
                             : Error(Error::OPERATION_FAILED, command->type == AUTHENTICATE
                                                                  ? kAuthenticationCancelled
                                                                  : kConnectionClosed);
        complete_command(command);
        ++ended;
    }
    if (ended != 0) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Disconnect ended " << ended
                                                          << " operation(s) still queued: they "
                                                             "are not carried out");
    }
    return !queued.empty();
}

void QXConsumerImpl::post(CommandType type, std::vector<boost::any> args) {
    auto command = std::make_shared<Command>();
    const EventHandler handler = get_event_handler();
    int timeout = 0;
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        timeout = clamp_timeout(timeout_sec);
    }
    command->args = std::move(args);
    command->init(type, command->args, true, timer_manager, timeout, handler);
    commands.enqueue(command, CommandQueue::ANSWERS);
}

// --- socket thread -----------------------------------------------------------------------------

void QXConsumerImpl::consume_commands() {
    register_callback_thread(std::this_thread::get_id());
    try {
        socket = factories.socket_factory->createShared(ZMQ_DEALER);
    } catch (...) {
        socket_error = std::current_exception();
    }
    start_latch.count_down();  // also when the socket could not be made: the constructor throws
    if (socket_error) {
        unregister_callback_thread(std::this_thread::get_id());
        return;
    }

    while (running) {
        if (LoggingBridge::has_application_ended()) {
            // The exit destroys what commands use (OpenSSL's state, the application's): none is
            // carried out any more. They stay queued until the destruction, if it comes, answers
            // them; stopping notifies under heartbeat_mutex once running is cleared.
            std::unique_lock<std::mutex> lock(heartbeat_mutex);
            heartbeat_cv.wait_for(lock, std::chrono::milliseconds(kQueueWaitMs),
                                  [this] { return !running; });
            continue;
        }
        std::shared_ptr<Command> command;
        if (!commands.dequeue(kQueueWaitMs, command)) {
            run_commands(command);
            command.reset();
        }
        release_heap_after_burst();
    }

    try {
        socket->close();
    } catch (const std::exception& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Error closing the engine's socket: " << e.what());
    }
    // The system reuses thread ids: a later thread must not inherit this one's registration.
    unregister_callback_thread(std::this_thread::get_id());
    // This thread logs in, exchanges keys and encrypts: what OpenSSL keeps for it goes now,
    // where no fork can find OpenSSL's lock taken, and not as the thread ends.
    zarn::OpenSslUse::thread_ends();
}

namespace {

// The server's grant of a subscription, which subscribes a data port.
bool is_subscribe_permission(const Command& command) {
    if (command.type != SERVER_MESSAGE || command.args.empty()) {
        return false;
    }
    const auto* message = boost::any_cast<std::shared_ptr<ServerMessage>>(&command.args[0]);
    return message != nullptr && *message && (*message)->get_source() == ServerMessages::CONTROL &&
           (*message)->get_type() == ServerMessages::SUBSCRIBE_PERMISSION_RESPONSE;
}

bool is_subscribe(const Command& command) {
    return command.type == SUBSCRIBE;
}

}  // namespace

void QXConsumerImpl::run_commands(const std::shared_ptr<Command>& first) {
    // A run of SUBSCRIBEs sends their requests to the control channel in one hand-over, a run of
    // grants subscribes their data ports in one hand-over per data subscriber: each hand-over
    // waits for another thread, and a loaded machine makes every wait long. A run ends at any
    // other command (an answer, between SUBSCRIBEs), so nothing else is held back by it, and
    // nothing else runs between a deferred hand-over and the run's end.
    bool (*const fits)(const Command&) = is_subscribe(*first) ? &is_subscribe
                                         : is_subscribe_permission(*first)
                                             ? &is_subscribe_permission
                                             : nullptr;
    if (fits == nullptr) {
        run_command(first);
        return;
    }
    Outbox outbox;
    outbox_ = &outbox;
    std::shared_ptr<Command> command = first;
    size_t resubscriptions = 0;
    for (size_t taken = 1;; ++taken) {
        resubscriptions += command->queued_in == CommandQueue::RESUBSCRIPTIONS;
        run_command(command);
        // The requests take their flight slots at the run's end: until then the queue counts
        // them as in flight, so that the run stays within the bound and the share of the lane
        // it takes from.
        const bool requests = fits == &is_subscribe;
        if (taken >= kBatch || !running ||
            !commands.take_next_if(fits, command, requests ? taken : 0,
                                   requests ? resubscriptions : 0)) {
            break;
        }
    }
    outbox_ = nullptr;
    send_outbox(outbox);
}

void QXConsumerImpl::release_heap_after_burst() {
    if (commands_since_heap_release < kHeapReleaseAfter || commands.size() != 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        if (!pending.empty()) {
            return;
        }
    }
    commands_since_heap_release = 0;
    (release_heap != nullptr ? release_heap : &MD::releaseFreeHeapSoon)();
}

void QXConsumerImpl::run_command(const std::shared_ptr<Command>& command) {
    ++commands_since_heap_release;
    const int type = command->type;
    const std::string name = Command::type_to_string(type);
    bool timed_out = false;
    {
        // From here on a time-out answers the caller only: the command goes on.
        std::lock_guard<std::mutex> lock(command->mutex);
        timed_out = command->completed;
        command->taken = !timed_out;
    }
    if (timed_out) {
        if (type == UNSUBSCRIBE) {
            return;  // carried out as its time-out was taken (UNSUBSCRIBE_TIMED_OUT)
        }
        ZARN_LOG(zarn::ZARN_LOG_WARN, "Not carrying out "
                                          << name << topic_of(*command) << " ("
                                          << boost::uuids::to_string(command->request_id)
                                          << "): its caller timed out while it "
                                             "waited in the queue");
        return;
    }
    if (command->async && command->timed_from_sending) {
        recoverer.sending(*command);
        arm_timer(command);
    }
    ZARN_DEBUG(zarn::DEB_TRACE,
               "Processing command of type " << name << ", queue size: " << commands.size());

    const auto clear_in_flight = [this] {
        std::lock_guard<std::mutex> lock(pending_mutex);
        in_flight.reset();
    };
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        in_flight = command;
    }
    if (Command::type_expects_response(type)) {
        bool added = false;
        {
            std::lock_guard<std::mutex> lock(pending_mutex);
            added = pending.emplace(command->request_id, command).second;
        }
        if (!added) {
            command->error =
                Error(Error::INVALID, "Unable to add " + name + " to pending commands");
            complete_command(command);
            clear_in_flight();
            return;
        }
    }

    if (type != STOP) {
        const CommandHandlers::Handler* handler = handlers.find(type);
        if (handler == nullptr) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "No handler for command " << name);
            clear_in_flight();
            return;
        }
        // A handler reports failures in the command; one that throws is a failure too, and
        // its command is completed at once instead of waiting for an answer.
        try {
            (*handler)(*this, command);
        } catch (const std::exception& e) {
            command->error =
                Error(Error::OPERATION_FAILED, "Exception in handler: " + std::string(e.what()));
            command->expects_response = false;
        } catch (...) {
            command->error = Error(Error::OPERATION_FAILED, "Exception in handler");
            command->expects_response = false;
        }
    }
    const bool deferred = outbox_ != nullptr && !outbox_->senders.empty() &&
                          outbox_->senders.back() == command && command->error == Error::NoError;
    if (!deferred) {
        end_command(command);  // a request waiting in the outbox ends once it has been handed over
    }
    clear_in_flight();
}

bool QXConsumerImpl::stopped_on_request(const Command& command) {
    if (command.type != AUTHENTICATE || command.error.code() != Error::OPERATION_FAILED) {
        return false;
    }
    // The stop's reason, alone or followed by what the cut step had brought about ("; the
    // answer's status was ...").
    const std::string& text = command.error.description();
    const auto begins_with = [&text](const std::string& reason) {
        return text.compare(0, reason.size(), reason) == 0 &&
               (text.size() == reason.size() || text[reason.size()] == ';');
    };
    return begins_with(kAuthenticationCancelled) || begins_with(kShuttingDown);
}

void QXConsumerImpl::end_command(const std::shared_ptr<Command>& command) {
    const int type = command->type;
    if (command->error != Error::NoError) {
        // The line shows the description as the error holds it: what the error escaped is not
        // escaped again, and a control character still in it is. A recovery step that fails is
        // tried again, and the recovery logs that with the wait: no error of the application's.
        // An authentication that the application's disconnect or the destruction stopped did
        // what was asked: no failure either.
        const zarn::LogSeverity severity = stopped_on_request(*command)  ? zarn::ZARN_LOG_INFO
                                           : recoverer.retries(*command) ? zarn::ZARN_LOG_WARN
                                                                         : zarn::ZARN_LOG_ERROR;
        ZARN_LOG(severity, command->error.code()
                               << " handling " << Command::type_to_string(type) << ": "
                               << zarn::printable_escaped(command->error.description()));
        if (Command::type_expects_response(type)) {
            command->expects_response = false;
        }
    }
    if (!command->expects_response) {
        complete_command(command);
    } else if (takes_flight_slot(*command)) {
        // Sent: it holds a slot until its submitter is answered.
        std::lock_guard<std::mutex> lock(command->mutex);
        if (!command->completed) {
            command->flight_slot = commands.take_slot(command->queued_in);
        }
    }
}

Error QXConsumerImpl::send_request(const std::shared_ptr<Command>& command,
                                   const JsonMessages::JsonMessage& message) {
    if (outbox_ == nullptr) {
        return channels->get_control_channel()->send_encrypted_request(
            socket, command->request_id, message, connection_info->get_cipher());
    }
    const Error encrypted = ZmqComponent::encrypt_request(
        command->request_id, message, connection_info->get_cipher(), outbox_->requests);
    if (encrypted == Error::NoError) {
        outbox_->senders.push_back(command);
    }
    return encrypted;
}

Error QXConsumerImpl::subscribe_data_port(const std::shared_ptr<Command>& subscribe,
                                          const std::shared_ptr<Subscriber>& subscriber,
                                          const std::string& topic,
                                          const std::string& one_time_topic, uint16_t port,
                                          const std::string& argument) {
    if (outbox_ == nullptr) {
        return subscriber->subscribe(socket, one_time_topic, port, argument);
    }
    outbox_->grants[subscriber].push_back(Outbox::Grant{subscribe, topic, one_time_topic});
    return Error::NoError;
}

void QXConsumerImpl::send_outbox(Outbox& outbox) {
    if (!outbox.senders.empty()) {
        const std::vector<Error> outcomes =
            channels->get_control_channel()->send_encrypted_requests(socket, outbox.requests,
                                                                     outbox.senders.size());
        for (size_t i = 0; i < outbox.senders.size(); ++i) {
            const std::shared_ptr<Command>& command = outbox.senders[i];
            {
                std::lock_guard<std::mutex> lock(pending_mutex);
                in_flight = command;
            }
            command->error = outcomes[i];
            end_command(command);
        }
        std::lock_guard<std::mutex> lock(pending_mutex);
        in_flight.reset();
    }
    for (const auto& entry : outbox.grants) {
        std::vector<std::string> topics;
        topics.reserve(entry.second.size());
        for (const Outbox::Grant& grant : entry.second) {
            topics.push_back(grant.one_time_topic);
        }
        const std::vector<Error> outcomes = entry.first->subscribe_topics(socket, topics, true);
        for (size_t i = 0; i < entry.second.size(); ++i) {
            if (outcomes[i] == Error::NoError) {
                continue;  // the SUBSCRIBE waits for the subscribe response
            }
            const Outbox::Grant& grant = entry.second[i];
            unset_pending_snapshots(grant.topic, grant.one_time_topic);
            Command failed;
            failed.error = outcomes[i];
            complete_pending_command(grant.subscribe->request_id, failed);
        }
    }
}

bool QXConsumerImpl::remove_pending_command(const std::shared_ptr<Command>& command) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    return pending.erase(command->request_id) != 0;
}

std::shared_ptr<Command> QXConsumerImpl::get_pending_command(const boost::uuids::uuid& request_id) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    const auto found = pending.find(request_id);
    return found == pending.end() ? empty_command() : found->second;
}

std::string QXConsumerImpl::log_prefix() const {
    return "[" + connection_id_text() + "] ";
}

std::string QXConsumerImpl::connection_id_text() const {
    // The id names the session to the server: logs and error texts show only its start.
    return token_prefix(boost::uuids::to_string(connection_info->get_connection_id()));
}

EventHandler QXConsumerImpl::get_event_handler() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return event_handler;
}

void QXConsumerImpl::set_event_handler(const EventHandler& handler) {
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        event_handler = handler;
    }
    ZARN_DEBUG(zarn::DEB_TRACE, "set_event_handler({ callback ["
                                    << reinterpret_cast<const void*>(handler.callback)
                                    << "] closure [" << handler.closure << "] })");
}

// --- settings and data delivery ----------------------------------------------------------------
// Log lines are written after settings_mutex is released: the logger may hand them to an
// application's logging callback, which may read these very settings.

void QXConsumerImpl::set_timeout_sec(unsigned seconds) {
    ZARN_DEBUG(zarn::DEB_TRACE, "timeout_sec(" << seconds << ")");
    std::lock_guard<std::mutex> lock(settings_mutex);
    timeout_sec = seconds;
}

unsigned QXConsumerImpl::get_timeout_sec() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return timeout_sec;
}

void QXConsumerImpl::set_heartbeat_interval_sec(unsigned seconds) {
    ZARN_DEBUG(zarn::DEB_TRACE, "heartbeat_interval_sec(" << seconds << ")");
    const bool zero = seconds == 0;
    unsigned timeout = 0;
    bool capped = false;
    {
        std::lock_guard<std::mutex> lock(settings_mutex);
        seconds = std::max(seconds, 1u);
        timeout = get_heartbeat_timeout_sec();
        if (seconds >= timeout) {
            seconds = timeout - 1;
            capped = true;
        }
        heartbeat_interval_sec = seconds;
    }
    {
        // The heartbeat thread reads the interval with heartbeat_mutex held (taken before
        // settings_mutex, never after): waking it with that mutex held reaches its wait in
        // progress, which then ends one new interval after it began.
        std::lock_guard<std::mutex> lock(heartbeat_mutex);
        heartbeat_cv.notify_all();
    }
    if (zero) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "Heartbeat interval duration must not be less than 1 second");
    }
    if (capped) {
        ZARN_LOG(zarn::ZARN_LOG_WARN,
                 "New heartbeat interval duration must be less than timeout "
                 "duration of "
                     << timeout << ", setting interval to maximum value of " << seconds);
    }
}

unsigned QXConsumerImpl::get_heartbeat_interval_sec() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return heartbeat_interval_sec;
}

void QXConsumerImpl::set_heartbeat_timeout_sec(unsigned seconds) {
    ZARN_DEBUG(zarn::DEB_TRACE, "heartbeat_timeout_sec(" << seconds << ")");
    if (seconds < 2) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "Heartbeat timeout duration must not be less than 2 seconds");
        seconds = 2;
    }
    unsigned interval = 0;
    bool raised = false;
    {
        // The channel's value is one atomic store that takes no lock of its own.
        std::lock_guard<std::mutex> lock(settings_mutex);
        interval = heartbeat_interval_sec;
        if (seconds <= interval) {
            seconds = interval + 1;
            raised = true;
        }
        channels->get_control_channel()->set_heartbeat_timeout_sec(std::chrono::seconds(seconds));
    }
    if (raised) {
        ZARN_LOG(zarn::ZARN_LOG_WARN,
                 "New heartbeat timeout duration must be greater than "
                 "interval duration of "
                     << interval << ", setting timeout to minimum value of " << seconds);
    }
}

unsigned QXConsumerImpl::get_heartbeat_timeout_sec() const {
    return static_cast<unsigned>(
        channels->get_control_channel()->get_heartbeat_timeout_sec().count());
}

void QXConsumerImpl::set_max_snapshot_queue_size(unsigned messages) {
    ZARN_DEBUG(zarn::DEB_TRACE, "max_snapshot_queue_size(" << messages << ")");
    std::lock_guard<std::mutex> lock(settings_mutex);
    max_snapshot_queue_size = messages;
}

unsigned QXConsumerImpl::get_max_snapshot_queue_size() {
    std::lock_guard<std::mutex> lock(settings_mutex);
    return max_snapshot_queue_size;
}

void QXConsumerImpl::set_snapshot_timeout_sec(unsigned seconds) {
    ZARN_DEBUG(zarn::DEB_TRACE, "snapshot_timeout_sec(" << seconds << ")");
    subscriptions.set_snapshot_timeout_sec(seconds);
}

unsigned QXConsumerImpl::get_snapshot_timeout_sec() {
    return subscriptions.get_snapshot_timeout_sec();
}

void QXConsumerImpl::enable_latency_tracking(unsigned interval_sec) {
    ZARN_DEBUG(zarn::DEB_TRACE, "enable_latency_tracking(" << interval_sec << ")");
    // A zero-length report timer would re-arm itself at once, for ever, on the thread that also
    // runs every time-out and notification flush.
    if (interval_sec < 1) {
        ZARN_LOG(zarn::ZARN_LOG_WARN, "Latency report interval must not be less than 1 second");
        interval_sec = 1;
    }
    latency_tracker->enable(interval_sec);
}

void QXConsumerImpl::disable_latency_tracking() {
    ZARN_DEBUG(zarn::DEB_TRACE, "disable_latency_tracking()");
    latency_tracker->disable();
}

Error QXConsumerImpl::register_callback(const std::string& prefix,
                                        QXConsumer::DataCallback callback, void* closure,
                                        QXConsumer::DataSource source, uint64_t& notify_socket) {
    ZARN_DEBUG(zarn::DEB_TRACE, "register_callback(\""
                                    << zarn::printable_excerpt(prefix) << "\", "
                                    << reinterpret_cast<const void*>(callback) << ", " << closure
                                    << ", " << static_cast<int>(source) << ", " << notify_socket
                                    << ")");
    return collector->register_callback(prefix, callback, closure, source, notify_socket);
}

Error QXConsumerImpl::unregister_callback(const std::string& prefix,
                                          QXConsumer::DataSource source) {
    ZARN_DEBUG(zarn::DEB_TRACE, "unregister_callback(\"" << zarn::printable_excerpt(prefix)
                                                         << "\", " << static_cast<int>(source)
                                                         << ")");
    // Held for the call: it may wait for a data callback that destroys the consumer meanwhile,
    // and it returns on the collector once the destruction has stopped it.
    const std::shared_ptr<Collector> held = collector;
    return held->unregister_callback(prefix, source);
}

Error QXConsumerImpl::unregister_callback(uint64_t notify_socket) {
    ZARN_DEBUG(zarn::DEB_TRACE, "unregister_callback(" << notify_socket << ")");
    const std::shared_ptr<Collector> held = collector;  // as above
    return held->unregister_callback(notify_socket);
}

void QXConsumerImpl::set_notify_queue_message_limit(uint64_t messages) {
    ZARN_DEBUG(zarn::DEB_TRACE, "set_notify_queue_message_limit(" << messages << ")");
    NotifyQueue::message_limit.exchange(messages);
}

void QXConsumerImpl::set_notify_queue_time_limit_ms(int milliseconds) {
    ZARN_DEBUG(zarn::DEB_TRACE, "set_notify_queue_time_limit_ms(" << milliseconds << ")");
    NotifyQueue::time_limit_ms.exchange(milliseconds);
}

int QXConsumerImpl::get_high_watermark() const {
    int high_watermark = 0;
    return options.get_high_watermark(high_watermark) ? high_watermark : 0;
}

int64_t QXConsumerImpl::get_last_message_time() const {
    return static_cast<int64_t>(
        channels->get_control_channel()->get_last_message_time_ms().count());
}

// --- completion --------------------------------------------------------------------------------

bool QXConsumerImpl::settle(Command& command) {
    if (command.completed) {
        return false;
    }
    command.completed = true;
    command.flight_slot.reset();
    if (command.async && command.timeout_sec != 0 && command.timer) {
        try {
            command.timer->cancel();
        } catch (const std::exception& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to cancel the timer of "
                                               << Command::type_to_string(command.type) << ": "
                                               << e.what());
        }
    }
    return true;
}

void QXConsumerImpl::complete_command(const std::shared_ptr<Command>& command) {
    bool answer = false;
    {
        std::lock_guard<std::mutex> lock(command->mutex);
        if (command->finished) {
            return;
        }
        command->finished = true;
        answer = settle(*command);
    }
    finish_command(command, command->error, !answer);
    if (answer) {
        answer_submitter(command, command->error, command->details);
    }
}

void QXConsumerImpl::forget_pending(const Command& command) {
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        const auto found = pending.find(command.request_id);
        if (found != pending.end() && found->second.get() == &command) {
            pending.erase(found);
        }
    }
}

void QXConsumerImpl::forget_timed(const Command& command) {
    std::lock_guard<std::mutex> lock(timed_mutex);
    const auto found = timed_commands.find(command.request_id);
    if (found != timed_commands.end() && found->second.get() == &command) {
        timed_commands.erase(found);
    }
}

void QXConsumerImpl::finish_command(const std::shared_ptr<Command>& command, const Error& outcome,
                                    bool late) {
    forget_pending(*command);  // finished for good: nothing may find it any more
    if (awaits_server_answer(command->type) || command->type == HEARTBEAT) {
        // An answer may still come for it: a second one, or one that overtook the close of its
        // connection. It is then this session's own, not an answer that nothing explains.
        SettledRequests::Fate fate = SettledRequests::COMPLETED;
        if (command->type == HEARTBEAT) {
            fate = SettledRequests::NOT_AWAITED;
        } else if (command->type == SUBSCRIBE && outcome.code() == Error::TIMEOUT) {
            fate = SettledRequests::TIMED_OUT;
        } else if (outcome == Error(Error::OPERATION_FAILED, kConnectionClosed) ||
                   (outcome.code() == Error::CONNECTION_ERROR &&
                    ends_with(outcome.description(), kDroppedBeforeAnswer))) {
            fate = SettledRequests::CUT_OFF;
        }
        settled_requests.remember(command->request_id, Command::type_to_string(command->type),
                                  fate);
    }
    // Also a late outcome: what recovery replays follows what the session really is.
    recoverer.on_command_complete(command, outcome);
    if (late) {
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 Command::type_to_string(command->type)
                     << " completed after its caller timed out ("
                     << boost::uuids::to_string(command->request_id) << "): "
                     << (outcome == Error::NoError
                             ? std::string("success")
                             : std::to_string(outcome.code()) + " " +
                                   zarn::printable_escaped(outcome.description())));
    }
}

void QXConsumerImpl::answer_submitter(const std::shared_ptr<Command>& command, const Error& error,
                                      const std::map<std::string, std::string>& outcome) {
    forget_timed(*command);
    if (!command->async) {
        command->latch->count_down();
        return;
    }
    if (command->type < 0 || command->type > REQUEST_SNAPSHOT) {
        return;  // an internal command that was not re-typed: no event
    }
    // Every event names the request it answers, whatever ended it: the application matches it
    // to its call by these values alone. What the outcome wrote under the same key stands.
    std::map<std::string, std::string> values = outcome;
    const std::map<std::string, std::string> requested = command->request_details();
    values.insert(requested.begin(), requested.end());
    auto event = std::make_shared<Event>();
    event->init(static_cast<Event::EventType>(command->type), command->request_id, error, values,
                command->handler);
    if (command->handler.callback == &QXConsumerImpl::save_requested_file) {
        // The engine's own request for the field map is saved and loaded on the thread that
        // completes it (the socket thread, for the server's answer), before that thread takes
        // the next answer, and the log-in that asked for it completes after that: the records of
        // a subscription made once the log-in returned are then decoded with it. On the event
        // thread they could overtake it. The engine's own handler, never the application's.
        if (running) {
            event->invoke_callback();
        }
        return;
    }
    events.enqueue(event);
}

void QXConsumerImpl::arm_timer(const std::shared_ptr<Command>& command) {
    if (command->timeout_sec == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(command->mutex);
    if (command->completed) {
        return;  // a command completed already arms nothing
    }
    if (!command->timer) {
        command->timer = timer_manager->create_timer();  // timed from its sending: sent now
    }
    {
        std::lock_guard<std::mutex> timed_lock(timed_mutex);
        timed_commands[command->request_id] = command;
    }
    command->timer->expires_at(std::chrono::steady_clock::now() +
                               std::chrono::seconds(std::max(command->timeout_sec, 0)));
    yrd::TimerManager::asyncWait(*command->timer, std::weak_ptr<Command>(command),
                                 [this](Command& timed, const boost::system::error_code& error) {
                                     on_command_timer(timed.shared_from_this(), error);
                                 });
}

Error QXConsumerImpl::wait_for_command(const std::shared_ptr<Command>& command) {
    using Clock = std::chrono::steady_clock;
    if (command->async) {
        if (!command->timed_from_sending) {
            arm_timer(command);  // else once the socket thread takes it
        }
        return Error::NoError;
    }

    if (command->timeout_sec == 0) {
        command->latch->wait();
        return waited_outcome(*command);
    }
    // One deadline for the whole wait; the latch is looked at once more when it passes.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(std::max(command->timeout_sec, 0));
    if (command->latch->wait_until(deadline)) {
        return waited_outcome(*command);
    }
    bool completed_meanwhile = false;
    bool under_way = false;
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(command->mutex);
        completed_meanwhile = command->completed;
        under_way = command->taken;
        if (!completed_meanwhile) {
            time_out(*command);
            abandoned = abandon_on_time_out(*command, under_way);
        }
    }
    if (completed_meanwhile) {
        return waited_outcome(*command);  // completed just now: its outcome stands
    }
    // Worded before the grant is given back, which closes the data port that the text names.
    const Error timeout = timeout_error(*command, under_way);
    if (abandoned) {
        tell_timed_out(*command);
    }
    if (destroying()) {
        // Answered as every call still waiting at the destruction is: the text's lookups were
        // cut short, so it would not tell all it should.
        return Error(Error::OPERATION_FAILED, kShuttingDown);
    }
    ZARN_LOG(zarn::ZARN_LOG_ERROR, timeout.description() << named_in_log(*command));
    return timeout;
}

std::string QXConsumerImpl::topic_of(const Command& command) {
    const std::map<std::string, std::string> details = command.request_details();
    const auto topic = details.find("TOPIC");
    if (topic == details.end()) {
        return std::string();
    }
    return " of '" + zarn::printable_excerpt(topic->second) + "'";
}

std::string QXConsumerImpl::named_in_log(const Command& command) {
    const std::map<std::string, std::string> details = command.request_details();
    const auto topic = details.find("TOPIC");
    return " [" +
           (topic == details.end() ? std::string()
                                   : "topic '" + zarn::printable_excerpt(topic->second) + "', ") +
           "request " + boost::uuids::to_string(command.request_id) + "]";
}

bool QXConsumerImpl::awaits_server_answer(int type) {
    return type != CONNECT && Command::type_expects_response(type);
}

bool QXConsumerImpl::takes_flight_slot(const Command& command) {
    return awaits_server_answer(command.type);
}

Error QXConsumerImpl::timeout_error(const Command& command, bool under_way) {
    std::string text = "Timed out in " + Command::type_to_string(command.type);
    if (command.type == LOGIN && awaits_field_map(command.request_id)) {
        // The server answered the log-in itself; what it left unanswered is the field map.
        text += ": logged in, but the field-map fetch did not answer";
    } else if (under_way && awaits_server_answer(command.type)) {
        // Which endpoint kept the answer away is what the caller needs to know. The server
        // answers a subscription, a recovery or a snapshot only once the request has come
        // through the data, recovery or snapshot channel: when that one is not connected (a
        // mistyped or unreachable endpoint), it is the one to name, not the control channel,
        // which may have answered everything else. The registry, the ids and the subscription
        // map last as long as the engine: the timer thread may read them while the engine stops.
        // A control channel that is down itself comes first: the request may not have left.
        // An asynchronous command times out on the timer thread, whose flush timers hand the
        // application its data: no name lookup may hold it up there, only on a waiting caller's.
        const bool look_up_names = !command.async;
        const std::vector<std::string> control_down =
            connection_info->unconnected_channels({control_channel_id}, look_up_names);
        const std::optional<boost::uuids::uuid> through = answered_through(command);
        const std::vector<std::string> unconnected =
            through && control_down.empty()
                ? connection_info->unconnected_channels({*through}, look_up_names)
                : std::vector<std::string>();
        // A subscription the server granted is confirmed once its data port has passed the
        // subscription on: that port is what the command waited on, not the control channel,
        // which answered.
        const std::shared_ptr<ChannelMapping::Details> granted_port =
            through && control_down.empty() &&
                    (command.type == SUBSCRIBE || command.type == UNSUBSCRIBE)
                ? channel_mapping->get(*through)
                : nullptr;
        if (!unconnected.empty()) {
            text += ": not connected: " + unconnected.front() +
                    " (the server answers once the request has come through it)";
        } else if (!control_down.empty()) {
            text += ": no answer from " + control_down.front();
        } else if (granted_port && granted_port->has_address()) {
            text += ": granted, but no answer once the request went through " +
                    granted_port->to_string() +
                    " (the server answers once the request has come through it)";
        } else {
            // The request went out on the control channel, which counts as connected as soon
            // as TCP connects: a port where something else listens, or a server that hangs,
            // shows only here.
            const std::shared_ptr<ChannelMapping::Details> control =
                channel_mapping->get(control_channel_id);
            if (control && control->has_address()) {
                text += ": no answer from " + control->to_string();
            }
        }
    } else if (command.type == AUTHENTICATE && under_way) {
        // A service that does not answer holds the authentication for each network step's limit
        // (a login for up to five attempts), past the caller's time-out: which one kept the
        // answer away is what the caller needs to know. Nothing is looked up. An answer that
        // stopped after a status line that judged the code has moved the counter file on, which
        // the caller needs to know too.
        std::string judged;
        const std::string awaited = connection_info->awaited_service(&judged);
        if (!awaited.empty() && judged.empty()) {
            text += ": no answer from " + awaited;
        } else if (!awaited.empty()) {
            text += ": no whole answer from " + awaited + "; " + judged;
        }
    } else if (command.type == CONNECT && !command.async) {
        // Which endpoint is wrong or unreachable is what the caller needs to know.
        const std::vector<std::string> unconnected =
            connection_info->unconnected_channels(channel_ids());
        for (size_t i = 0; i < unconnected.size(); ++i) {
            text += (i == 0 ? ": still not connected: " : "; ") + unconnected[i];
        }
    }
    return Error(Error::TIMEOUT, text);
}

std::vector<boost::uuids::uuid> QXConsumerImpl::channel_ids() {
    std::vector<boost::uuids::uuid> ids = {control_channel_id, recovery_channel_id,
                                           snapshot_channel_id};
    for (const auto& subscriber : subscription_map().get_subscribers()) {
        ids.push_back(subscriber->get_id());
    }
    return ids;
}

std::optional<boost::uuids::uuid> QXConsumerImpl::answered_through(const Command& command) {
    switch (command.type) {
        case SUBSCRIBE:
        case UNSUBSCRIBE: {
            const std::shared_ptr<Subscriber> subscriber =
                subscription_map().subscriber_awaiting(command.request_id);
            if (subscriber) {
                return subscriber->get_id();
            }
            return std::nullopt;  // no port granted yet: the control channel owes the answer
        }
        case RECOVER:
            return recovery_channel_id;
        case REQUEST_SNAPSHOT:
            return snapshot_channel_id;
        default:
            return std::nullopt;
    }
}

bool QXConsumerImpl::abandon_on_time_out(Command& command, bool under_way) {
    if (command.type == UNSUBSCRIBE) {
        // Its caller is told that it timed out: an event tells what holds, so the topic is not
        // the session's from now on, whether the server had the unsubscription or not.
        const std::string topic = command.request_detail("Topic");
        if (topic.empty()) {
            return false;  // no topic: its handler refuses it
        }
        subscriptions.withdraw(topic);
        return true;
    }
    if (!under_way || command.type != SUBSCRIBE) {
        return false;
    }
    // Under the command's lock, which the socket thread holds to record a grant: a grant
    // recorded before this is marked here, and none is recorded after it.
    subscription_map().abandon(command.request_id);
    return true;
}

void QXConsumerImpl::tell_timed_out(const Command& command) {
    if (command.type == SUBSCRIBE) {
        post(SUBSCRIBE_TIMED_OUT, {command.request_id});
        return;
    }
    const std::string topic = command.request_detail("Topic");
    std::vector<boost::uuids::uuid> unanswered;
    recoverer.forget(topic, unanswered);
    post(UNSUBSCRIBE_TIMED_OUT, {command.request_id, topic, unanswered});
}

bool QXConsumerImpl::take_outcome(Command& command) {
    std::lock_guard<std::mutex> lock(command.mutex);
    if (command.finished || command.completed) {
        return false;
    }
    command.finished = true;
    return settle(command);
}

void QXConsumerImpl::time_out(Command& command) {
    command.completed = true;
    command.flight_slot.reset();
    // Still queued: never carried out (the socket thread passes over it; an unsubscribe's
    // UNSUBSCRIBE_TIMED_OUT carries it out instead). Under way: it goes on, and its outcome still
    // takes effect when it comes.
    command.finished = !command.taken;
}

void QXConsumerImpl::on_command_timer(const std::shared_ptr<Command>& command,
                                      const boost::system::error_code& error) {
    if (error) {
        if (error != boost::asio::error::operation_aborted) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Timer error for "
                                               << Command::type_to_string(command->type) << " ("
                                               << boost::uuids::to_string(command->request_id)
                                               << "): " << error.message());
        }
        return;
    }
    time_out_command(command);
}

void QXConsumerImpl::time_out_command(const std::shared_ptr<Command>& command) {
    bool under_way = false;
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> lock(command->mutex);
        if (command->completed) {
            return;
        }
        under_way = command->taken;
        // Before its flight slot is released: when the server answers the recovery no more, what
        // still waits must not take the slot.
        recoverer.resubscription_timing_out(*command);
        time_out(*command);
        abandoned = abandon_on_time_out(*command, under_way);
    }
    // The command's own error and details stay untouched: its handler may be writing them on the
    // socket thread right now. The event carries the time-out and the values of the request
    // alone. Worded before the grant is given back, which closes the data port that the text
    // names (no name is looked up on this thread).
    const Error timeout = timeout_error(*command, under_way);
    if (abandoned) {
        tell_timed_out(*command);
    }
    // As a failed step above: the recovery tries it again.
    ZARN_LOG(recoverer.retries(*command) ? zarn::ZARN_LOG_WARN : zarn::ZARN_LOG_ERROR,
             timeout.description() << named_in_log(*command));
    answer_submitter(command, timeout, {});
}

bool QXConsumerImpl::complete_pending_command(const boost::uuids::uuid& request_id,
                                              const Command& result) {
    const std::shared_ptr<Command> command = get_pending_command(request_id);
    if (!command) {
        return false;
    }
    bool answer = false;
    {
        std::lock_guard<std::mutex> lock(command->mutex);
        if (command->finished) {
            return false;
        }
        // A caller that timed out reads neither any more; a late outcome is stored all the same.
        if (command.get() != &result) {
            command->error = result.error;
            for (const auto& entry : result.details) {
                command->details[to_upper(entry.first)] = entry.second;
            }
        }
        command->finished = true;
        answer = settle(*command);
    }
    finish_command(command, command->error, !answer);
    if (answer) {
        answer_submitter(command, command->error, command->details);
    }
    return true;
}

void QXConsumerImpl::event_loop() {
    const std::weak_ptr<const int> engine = lifetime;
    while (running) {
        std::shared_ptr<Event> event;
        if (events.dequeue(kQueueWaitMs, event) || !running) {
            continue;  // nothing came, or the engine stops: what is still queued is dropped
        }
        ZARN_DEBUG(zarn::DEB_TRACE, "Sending event of type " << Event::to_string(event->type())
                                                             << ", queue size: " << events.size());
        // Once main has returned, no event is delivered: the application's state may be gone.
        if (!LoggingBridge::event_call_begins()) {
            continue;
        }
        // The application's code: whatever it throws stays here, and the next event follows. No
        // lock of the library's is held on the event thread here.
        try {
            event->invoke_callback();
        } catch (const std::exception& e) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Exception in event callback for "
                                               << Event::to_string(event->type()) << ": "
                                               << e.what());
        } catch (...) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Exception in event callback for " << Event::to_string(event->type()));
        }
        LoggingBridge::event_call_ends();
        if (engine.expired()) {
            return;  // the callback destroyed the engine (this thread was detached)
        }
    }
}

// --- channel callbacks -------------------------------------------------------------------------

std::shared_ptr<ConsumerChannels> QXConsumerImpl::create_channels() {
    ConsumerChannels::Options channel_options;
    channel_options.uuid_generator = uuid_generator;
    channel_options.message_callback_factory =
        [this](ConsumerChannelTypes::Channel type) -> ConsumerChannels::MessageCallback {
        if (type == ConsumerChannelTypes::OUT_OF_BAND_SNAPSHOT) {
            return [this](const std::shared_ptr<ServerMessage>& message) {
                on_out_of_bound_snapshot_control_message(message);
            };
        }
        return on_message;
    };
    channel_options.factories = factories;
    channel_options.status_callback_factory = [this](const boost::uuids::uuid& id) {
        return make_status_callback(id);
    };
    channel_options.socket_settings = options.get_socket_settings();
    channel_options.timer_manager = timer_manager;
    return std::make_shared<ConsumerChannels>(channel_options, channel_mapping);
}

void QXConsumerImpl::on_server_message(const std::shared_ptr<ServerMessage>& message) {
    // A message's text may carry one-time topics: the line shows their starts only.
    ZARN_DEBUG(zarn::DEB_TRACE,
               "on_server_message({" << redact_tokens(message->to_string()) << " })");
    post(SERVER_MESSAGE, {message});
}

void QXConsumerImpl::on_out_of_bound_snapshot_control_message(
    const std::shared_ptr<ServerMessage>& message) {
    ZARN_DEBUG(zarn::DEB_TRACE, "on_out_of_bound_snapshot_control_message({"
                                    << redact_tokens(message->to_string()) << " })");
    post(OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE, {message});
}

void QXConsumerImpl::on_snapshot_complete(const std::string& topic, unsigned count,
                                          const Error& result, const std::string& one_time_topic) {
    post(SNAPSHOT_COMPLETE_ACK, {topic, count, result, one_time_topic});
}

void QXConsumerImpl::on_component_status(const boost::uuids::uuid& channel_id, bool connected) {
    if (report_component_status(channel_id, connected)) {
        // What waited for the server's answer when the connection dropped: a request sent later
        // goes out on the next connection.
        std::vector<boost::uuids::uuid> waiting;
        {
            std::lock_guard<std::mutex> lock(pending_mutex);
            for (const auto& entry : pending) {
                waiting.push_back(entry.first);
            }
        }
        post(CONTROL_CONNECTION_DROPPED, {waiting});
    }
}

bool QXConsumerImpl::report_component_status(const boost::uuids::uuid& channel_id, bool connected) {
    // The socket thread waits for the lock (see status_mutex): the lines reach an application's
    // logging callback once it is let go, not while this thread holds it.
    const zarn::LogDeferral deferral;
    std::lock_guard<std::mutex> lock(status_mutex);
    const std::shared_ptr<ChannelMapping::Details> details = channel_mapping->get(channel_id);
    if (details) {
        uint64_t repeats = 0;
        if (status_log.should_log(channel_id, connected, StatusLogLimiter::Clock::now(), repeats)) {
            if (repeats == 0) {
                ZARN_LOG(zarn::ZARN_LOG_INFO,
                         details->to_string() << " connected: " << (connected ? "true" : "false"));
            } else {
                ZARN_LOG(zarn::ZARN_LOG_INFO,
                         details->to_string()
                             << " connected: " << (connected ? "true" : "false") << " (reported "
                             << repeats << " more times since the last line)");
            }
        }
    } else {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "No details for channel " << boost::uuids::to_string(channel_id));
    }
    // The session's control connection dropping is news of its own; a report of a connection
    // already down, or of one the session does not use, is not.
    const bool was_connected = connection_info->channel_connected(channel_id);
    const bool control_dropped = !connected && channel_id == control_channel_id &&
                                 connection_info->connected() && was_connected;
    const std::optional<bool> after =
        recount_connected([&] { connection_info->set_channel_connected(channel_id, connected); });
    if (after) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Component " << boost::uuids::to_string(channel_id)
                                                   << " connected = " << (connected ? 1 : 0));
        post(CONNECTION_CHANGED, {*after});
    } else if (!connected && was_connected && posted_all_connected == false &&
               !connection_info->unconnected_channels({channel_id}, false).empty()) {
        // The channels go down one after another (a server that went away took them all
        // along): the CONNECTION_CHANGED of the first may have named only that one.
        post(CHANNEL_LOST, {});
    }
    return control_dropped;
}

void QXConsumerImpl::remove_channel(const boost::uuids::uuid& channel_id) {
    const zarn::LogDeferral deferral;  // see status_mutex
    std::lock_guard<std::mutex> lock(status_mutex);
    // Nothing is kept of it: the consumer may close one subscriber after another for good.
    status_log.forget(channel_id);
    const std::optional<bool> after = recount_connected([&] {
        channel_mapping->remove(channel_id);
        connection_info->forget_channel(channel_id);
    });
    if (after) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Component " << boost::uuids::to_string(channel_id)
                                                   << " closed; all channels "
                                                   << (*after ? "connected" : "not connected"));
        post(CONNECTION_CHANGED, {*after});
    }
}

void QXConsumerImpl::update_subscribers_in_use() {
    std::set<boost::uuids::uuid> in_use;
    for (const auto& subscriber : subscription_map().get_subscribers_in_use()) {
        in_use.insert(subscriber->get_id());
    }
    const zarn::LogDeferral deferral;  // see status_mutex
    std::lock_guard<std::mutex> lock(status_mutex);
    const std::optional<bool> after =
        recount_connected([&] { connection_info->set_subscribers_in_use(std::move(in_use)); });
    if (after) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "The data ports in use changed; all channels "
                                          << (*after ? "connected" : "not connected"));
        post(CONNECTION_CHANGED, {*after});
    }
}

std::optional<bool> QXConsumerImpl::recount_connected(const std::function<void()>& change) {
    const bool before = connection_info->all_channels_connected();
    change();
    const bool after = connection_info->all_channels_connected();
    if (before == after) {
        return std::nullopt;
    }
    posted_all_connected = after;
    return after;
}

std::function<void(bool)> QXConsumerImpl::make_status_callback(
    const boost::uuids::uuid& channel_id) {
    return [this, channel_id](bool connected) { on_component_status(channel_id, connected); };
}

void QXConsumerImpl::on_otp_renewal_failure(const std::string& reason) {
    on_server_message(
        std::make_shared<ForceDisconnect>("Failed to renew otp authentication: " + reason));
}

std::vector<SourcedDataQueue> QXConsumerImpl::get_data_queues() {
    std::vector<SourcedDataQueue> queues;
    for (const auto& worker : workers) {
        queues.emplace_back(worker, QXConsumer::MARKET_DATA);
    }
    queues.emplace_back(channels->get_recovery_channel(), QXConsumer::RECOVERY);
    queues.emplace_back(channels->get_out_of_band_snapshot_channel(),
                        QXConsumer::OUT_OF_BAND_SNAPSHOT);
    return queues;
}

// --- configuration file ------------------------------------------------------------------------

bool QXConsumerImpl::read_configuration_file(const std::string& path) {
    std::string contents;
    const int error = zarn::sys_read_regular_file(path, kConfigurationFileLimit, contents);
    if (error == ENOENT) {
        return false;
    }
    if (error != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to read configuration file "
                                           << path << ": " << zarn::sys_file_error_text(error));
        return false;
    }
    std::istringstream file(contents);
    bool inhouse_flag = false;
    try {
        namespace po = boost::program_options;
        po::options_description description("ConsumerConfig");
        description.add_options()("QXConsumer.inhouse",
                                  po::value<bool>(&inhouse_flag)->default_value(false),
                                  "Sets the inhouse flag");
        po::variables_map values;
        po::store(po::parse_config_file(file, description, true), values);
        po::notify(values);
    } catch (const std::exception& e) {
        // The parser's message may quote the file.
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Can't parse config file [" << zarn::printable(e.what()) << "]");
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Inhouse flag is set to : " << (inhouse_flag ? "true" : "false"));
    return inhouse_flag;
}

}  // namespace Quessel
}  // namespace Norvane
