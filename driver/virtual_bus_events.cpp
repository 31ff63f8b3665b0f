// The virtual bus's measurements: the recorded steps of bulk transfers and
// the CPU time of the bus thread. Contract: events are kept under the bus's
// lock while recording is on; the check whether it is on is one relaxed
// atomic load. The CPU time is read on the bus thread itself.
#include <algorithm>
#include <ctime>

#include "driver/virtual_bus_impl.h"

namespace tamby::driver {

void VirtualBus::Impl::RecordEvents(bool on) {
    std::lock_guard lock(mutex_);
    events_.clear();
    recording_.store(on, std::memory_order_relaxed);
}

std::vector<BusEvent> VirtualBus::Impl::TakeEvents() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
}

void VirtualBus::Impl::RecordLocked(BusEvent::Kind kind, std::size_t bytes,
                                    std::span<const std::uint8_t> data) {
    if (!recording_.load(std::memory_order_relaxed)) return;
    BusEvent& event = events_.emplace_back();
    event.kind = kind;
    event.time = Clock::now();
    event.bytes = static_cast<std::uint32_t>(bytes);
    std::copy_n(data.begin(), std::min(data.size(), event.head.size()), event.head.begin());
}

void VirtualBus::Impl::Record(BusEvent::Kind kind, std::span<const std::uint8_t> data) {
    if (!recording_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    RecordLocked(kind, data.size(), data);
}

void VirtualBus::RecordEvents(bool on) { impl_->RecordEvents(on); }

std::vector<BusEvent> VirtualBus::TakeEvents() { return impl_->TakeEvents(); }

std::chrono::nanoseconds VirtualBus::ThreadCpuTime() {
    timespec cpu{};
    impl_->RunOnBus([&] { clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu); });
    return std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
}

}  // namespace tamby::driver
