/*
 * Gathers counts and control answers for one device at a time under a single mutex. Each arrival
 * starts an empty record, and later reports name their device, so a late callback of an earlier
 * device matches nothing and is ignored. Last returns a copy, which the reader can use without the
 * lock.
 */
#include "driver/first_contact.h"

namespace tamby::driver {

void FirstContact::Arrived(const BusDeviceInfo& device) {
    std::lock_guard lock(mutex_);
    last_.emplace();
    last_->device = device;
}

// Call with mutex_ held; the pointer is good only until the lock is released.
DeviceSeen* FirstContact::Of(BusDeviceId device) {
    return last_ && last_->device.id == device ? &*last_ : nullptr;
}

void FirstContact::Control(BusDeviceId device, ControlSeen seen) {
    std::lock_guard lock(mutex_);
    DeviceSeen* d = Of(device);
    if (d == nullptr || d->controls.size() >= kKeptControls) return;
    d->controls.push_back(std::move(seen));
}

void FirstContact::BulkIn(BusDeviceId device, UsbStatus status, std::size_t bytes,
                          std::size_t buffer) {
    std::lock_guard lock(mutex_);
    DeviceSeen* d = Of(device);
    if (d == nullptr || status != UsbStatus::Ok || bytes == 0) return;
    ++d->bulkIn;
    d->bulkInBuffer = buffer;
    // A read that brings 512 bytes into a 512-byte buffer counts as full, so more may have been
    // waiting.
    if (bytes >= buffer) ++d->bulkInFull;
    if (d->bulkOutWholePackets > 0) d->answeredAfterWholePackets = true;
}

void FirstContact::BulkOut(BusDeviceId device, UsbStatus status, bool wholePackets) {
    std::lock_guard lock(mutex_);
    DeviceSeen* d = Of(device);
    if (d == nullptr) return;
    if (status == UsbStatus::Timeout) ++d->bulkOutTimedOut;
    if (status != UsbStatus::Ok) return;
    ++d->bulkOut;
    if (wholePackets) {
        ++d->bulkOutWholePackets;
        d->answeredAfterWholePackets = false;
    }
}

void FirstContact::Interrupt(BusDeviceId device, std::size_t bytes, std::size_t packet) {
    std::lock_guard lock(mutex_);
    DeviceSeen* d = Of(device);
    if (d == nullptr) return;
    ++d->interruptPackets;
    if (bytes > packet) ++d->interruptTooLong;
}

std::optional<DeviceSeen> FirstContact::Last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

}  // namespace tamby::driver
