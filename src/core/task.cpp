#include "core/task.h"

#include <chrono>
#include <system_error>

int Task::task_count = 0;
std::mutex Task::task_count_mutex;

Task::Task() : m_state(STOP), m_task_id(-1) {}

Task::~Task() {
    SetState(STOP);
    // A joinable std::thread must not be destroyed; reaching this means the owner skipped
    // Join, so wait for the loop (which now sees STOP) rather than abort the process.
    if (m_tid.joinable() && m_tid.get_id() != std::this_thread::get_id()) {
        m_tid.join();
    } else if (m_tid.joinable()) {
        m_tid.detach();
    }
}

int Task::Init() {
    return 0;
}

int Task::Pause() {
    StoreAbort(true);
    SetState(PAUSE);
    return 0;
}

int Task::Resume() {
    StoreAbort(false);
    SetState(RUN);
    return 0;
}

int Task::Stop() {
    StoreAbort(true);
    SetState(STOP);
    return 0;
}

int Task::SetAbort(bool abort) {
    StoreAbort(abort);
    return 0;
}

void Task::StoreAbort(bool abort) {
    std::atomic_ref<int>(m_abort_flag).store(abort ? 1 : 0);
}

bool Task::Aborted() const {
    return std::atomic_ref<int>(m_abort_flag).load() != 0;
}

void Task::DoTask() {}

int Task::CreateTaskId() {
    std::lock_guard<std::mutex> guard(task_count_mutex);
    return task_count++;
}

int Task::Run() {
    std::lock_guard<std::mutex> guard(m_state_mutex);
    if (m_task_id != -1) {
        return -1;
    }
    // A thread from an earlier run that ended by itself is still joinable until Join.
    if (m_tid.joinable()) {
        return -1;
    }
    m_state = RUN;
    try {
        m_tid = std::thread(&Task::Exec, this);
    } catch (const std::system_error&) {
        m_state = STOP;
        return -1;
    }
    m_task_id = CreateTaskId();
    return 0;
}

void Task::Exec() {
    {
        // Run holds this mutex until the id is assigned; wait for it so GetId is meaningful.
        std::lock_guard<std::mutex> guard(m_state_mutex);
    }
    DoTask();
    SetState(STOP);
}

int Task::Join() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_state_mutex);
        if (m_task_id < 0 || !m_tid.joinable() || m_tid.get_id() == std::this_thread::get_id()) {
            return -1;
        }
        thread = std::move(m_tid);
    }
    thread.join();
    std::lock_guard<std::mutex> guard(m_state_mutex);
    m_task_id = -1;
    return 0;
}

Task::State Task::GetState() {
    std::lock_guard<std::mutex> guard(m_state_mutex);
    return m_state;
}

void Task::SetState(State state) {
    {
        std::lock_guard<std::mutex> guard(m_state_mutex);
        m_state = state;
    }
    m_state_cond.notify_all();
}

void Task::LockState() {
    m_state_mutex.lock();
}

void Task::UnlockState() {
    m_state_mutex.unlock();
}

int Task::GetId() const {
    return m_task_id;
}

int Task::Wait(unsigned int seconds) {
    return WaitUntil(seconds, false);
}

int Task::WaitForWake(unsigned int seconds) {
    return WaitUntil(seconds, true);
}

void Task::Wake() {
    {
        std::lock_guard<std::mutex> guard(m_state_mutex);
        m_woken = true;
    }
    m_state_cond.notify_all();
}

int Task::WaitUntil(unsigned int seconds, bool wakeable) {
    if (seconds == 0) {
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::unique_lock<std::mutex> lock(m_state_mutex);
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_state != RUN) {
            return -1;
        }
        if (wakeable && m_woken) {
            m_woken = false;
            return 0;
        }
        const auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        m_state_cond.wait_until(lock, step < deadline ? step : deadline);
    }
    if (wakeable) {
        m_woken = false;  // the wait ran its full time; a wake during it has been served
    }
    return m_state != RUN ? -1 : 0;
}
