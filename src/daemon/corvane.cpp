// The message queue, the message thread and the dispatcher of the application object.
#include "daemon/corvane.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/logger.h"
#include "daemon/daemon_log.h"
#include "sync/connection_pool.h"

Corvane::Corvane() = default;

// Kill runs first, so no action is still running on the message thread when the release below runs
// on this thread; from then on this thread alone touches the task table.
Corvane::~Corvane() {
    kill();
    // A core destroyed without a stop (an early exit of the entry point) still releases its
    // tasks, pool and databases in the unlink order.
    if (linked || !task.empty() || GetPool())
        do_unlink();
}

int Corvane::run() {
    try {
        // std::thread reports a failed creation by throwing std::system_error, whose code carries
        // the errno value logged below.
        msg_thread = std::thread([this] { MainLoop(); });
    } catch (const std::system_error& e) {
        int code = e.code().value();
        Logger::LogMsg(Logger::L_ERR, kAppLog, "[ERROR] app(%d): pthread_create: %s (%d)\n",
                       __LINE__, strerror(code), code);
        return -1;
    }
    return 0;
}

void Corvane::send_message(const PObject& request, PObject* reply) {
    Completion completion;
    MutexLock waiter(completion.mutex);
    {
        MutexLock guard(msg_lock);
        // The message holds only pointers: the request, the reply and the stack Completion stay
        // valid because this call does not return until the message thread sets done.
        msg_queue.push_back(msg_t{&request, reply, &completion});
        msg_cond.notify_one();
    }
    // The private mutex is held since before queueing, so the completion cannot be missed.
    while (!completion.done) {
        completion.cond.wait(waiter);
    }
}

void Corvane::send_message(const PObject& request) {
    // The action and the ack write into this local, which is dropped on return.
    PObject scratch;
    send_message(request, &scratch);
}

void Corvane::kill() {
    static const PObject stop_msg = [] {
        PObject m;
        m["action"] = "stop";
        return m;
    }();
    // Not joinable when run never started the thread or an earlier kill joined it, so the second
    // kill (DaemonMain calls it, then the destructor) returns here.
    if (!msg_thread.joinable())
        return;
    {
        MutexLock guard(msg_lock);
        msg_queue.push_back(msg_t{&stop_msg, nullptr, nullptr});
        msg_cond.notify_one();
    }
    // The join returns once MainLoop has seen running() false and answered what was left in the
    // queue; when an earlier stop already ended the loop, the entry pushed above is never read.
    msg_thread.join();
}

bool Corvane::running() {
    MutexLock guard(running_lock);
    return app_running != 0;
}

void Corvane::Finish(const msg_t& m) {
    if (m.result != nullptr)
        (*m.result)["ack"] = "ok";
    if (m.completion == nullptr)
        return;  // nobody waits (the stop queued by kill)
    MutexLock guard(m.completion->mutex);
    m.completion->done = true;
    m.completion->cond.notify_one();
}

void Corvane::MainLoop() {
    Logger::LogMsg(Logger::L_INFO, kAppLog,
                   "[INFO] app(%d): main thread starts receiving messages\n", __LINE__);
    // running() is checked only between messages, so the loop ends right after the stop action
    // returns, before any later queued message runs.
    while (running()) {
        msg_t m;
        {
            MutexLock guard(msg_lock);
            if (msg_queue.empty()) {
                Logger::LogMsg(Logger::L_DEBUG, kAppLog,
                               "[DEBUG] app(%d): waiting for instructions\n", __LINE__);
                while (msg_queue.empty()) {
                    msg_cond.wait(guard);
                }
            }
            m = msg_queue.front();
            msg_queue.pop_front();
        }
        PObject scratch;
        // A message without a reply pointer, such as the stop from kill, still gives the action a
        // reply to write into.
        handle_control(*m.msg, m.result ? *m.result : scratch);
        Finish(m);
    }
    // Senders that queued behind the stop are answered rather than left blocked for ever.
    MutexLock guard(msg_lock);
    // The lock order here is msg_lock, then each Completion's mutex; the actions of these senders
    // never run, they only get the ack and are released.
    for (const msg_t& m : msg_queue)
        Finish(m);
    msg_queue.clear();
    Logger::LogMsg(Logger::L_INFO, kAppLog, "[INFO] app(%d): main thread down\n", __LINE__);
}

void Corvane::handle_control(const PObject& request, PObject& reply) {
    LogMasked(Logger::L_DEBUG, "[DEBUG] app(%d): >>> %s\n", __LINE__, request);
    if (!request.hasMember("action"))
        return;
    const std::string action = request["action"].asString().c_str_utf8();
    if (action == "stop") {
        {
            // Cleared under running_lock because running() reads it from other threads; MainLoop
            // sees it once this action returns.
            MutexLock guard(running_lock);
            app_running = 0;
        }
        do_unlink();
        return;
    }
    // An action not in this chain leaves the reply without an error key, so its sender gets only
    // the ack.
    if (action == "link")
        do_link(reply);
    else if (action == "unlink")
        do_unlink();
    else if (action == "pause")
        pause(request);
    else if (action == "resume")
        resume(request);
    else if (action == "link_connection")
        create_connections(request, reply);
    else if (action == "reload_connection")
        reload_connection(request, reply);
    else if (action == "unlink_connection")
        unlink_connection(reply);
    else if (action == "reload_session")
        reload_session(request, reply);
    else if (action == "add_session")
        add_session(request, reply);
    else if (action == "remove_session")
        remove_session(request, reply);
    else if (action == "get_status")
        get_status(reply);
    LogMasked(Logger::L_DEBUG, "[DEBUG] app(%d): <<< %s\n", __LINE__, reply);
}
