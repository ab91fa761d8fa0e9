/*
 * Feeds one worker thread from a queue guarded by a mutex: async() appends and wakes, run() takes
 * from the front and executes with the mutex released. Closing only sets a flag, so the worker
 * leaves once the queue is empty, and drain() waits on a marker task queued behind the earlier
 * ones.
 */
#include "platform/SerialQueue.hpp"

#include <pthread.h>

#include <future>

namespace tavlo {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

// Must not run on the queue's own thread, which cannot join itself.
SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::drain() {
    std::promise<void> done;
    async([&done] { done.set_value(); });
    done.get_future().wait();
}

void SerialQueue::run() {
    // Linux caps thread names at 15 bytes; the tail of the label is the telling part.
    const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
        // The wait ends with an empty queue only when closing_ is set.
        if (tasks_.empty()) return;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked while the task runs, so a task may itself call async().
        lock.unlock();
        task();
        task = nullptr;  // release captures outside the lock
        lock.lock();
    }
}

}  // namespace tavlo
