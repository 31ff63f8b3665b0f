// The virtual bus's link. Contract: with a link rate set, the link carries
// one transfer's bytes at a time, shared by every device in the order the
// transfers are scheduled; without one it carries everything at once. A
// device's latency is added to each of its transfers, after the link.
// LinkTimeLocked is called under the bus's lock.
#include <algorithm>

#include "driver/virtual_bus_impl.h"

namespace tamby::driver {

void VirtualBus::Impl::SetLinkRate(std::uint64_t bytesPerSecond) {
    std::lock_guard lock(mutex_);
    linkRate_ = bytesPerSecond;
}

VirtualBus::Impl::Clock::time_point VirtualBus::Impl::LinkTimeLocked(
    std::size_t bytes, std::chrono::microseconds latency) {
    auto start = std::max(Clock::now(), linkFreeAt_);
    if (linkRate_ > 0) {
        start += std::chrono::microseconds(bytes * 1'000'000 / linkRate_);
        linkFreeAt_ = start;
    }
    return start + latency;
}

}  // namespace tamby::driver
