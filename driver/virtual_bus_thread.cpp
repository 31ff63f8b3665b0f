// The virtual bus's thread. Contract: it runs the tasks posted to it one at a
// time, in the order of their time (and of their posting for equal times),
// each with the bus's lock released; it sleeps until the earliest task is
// due. RunOnBus runs a task there and waits for it (at once when called on
// the thread itself). Shutdown ends the thread after the task running then.
#include <future>

#include "driver/virtual_bus_impl.h"

namespace tamby::driver {

VirtualBus::Impl::Impl() : thread_([this] { Run(); }) {}

void VirtualBus::Impl::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    tasks_.clear();
}

bool VirtualBus::Impl::RunOnBus(const std::function<void()>& task) {
    if (std::this_thread::get_id() == thread_.get_id()) {
        task();
        return true;
    }
    std::promise<void> ran;
    auto result = ran.get_future();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        PostLocked(Clock::now(), [&] {
            task();
            ran.set_value();
        });
    }
    result.wait();
    return true;
}

void VirtualBus::Impl::PostLocked(Clock::time_point when, std::function<void()> task) {
    const auto added = tasks_.emplace(std::make_pair(when, nextSeq_++), std::move(task));
    // The thread sleeps until its earliest task is due: only a new
    // earliest task changes that.
    if (added == tasks_.begin()) wake_.notify_all();
}

void VirtualBus::Impl::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (tasks_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto first = tasks_.begin();
        if (first->first.first > Clock::now()) {
            wake_.wait_until(lock, first->first.first);
            continue;
        }
        {
            auto task = std::move(first->second);
            tasks_.erase(first);
            lock.unlock();
            task();
        }  // whatever the task held is released unlocked
        lock.lock();
    }
}

}  // namespace tamby::driver
