// Control requests on the virtual bus. Contract: the device model answers on
// the bus thread; a request it leaves unanswered, or answers only after a
// delay, is waited for on the caller's thread (the bus thread goes on
// meanwhile) until the host's control timeout, or until the device leaves or
// the claim is released, which ends it with NoDevice.
#include <algorithm>
#include <optional>

#include "driver/virtual_bus_impl.h"

namespace tamby::driver {

void VirtualBus::Impl::SetTimeouts(std::chrono::milliseconds control,
                                   std::chrono::milliseconds bulkOut) {
    std::lock_guard lock(mutex_);
    controlTimeout_ = control;
    bulkOutTimeout_ = bulkOut;
}

UsbStatus VirtualBus::Impl::Control(HandleState& handle, const SetupPacket& setup,
                                    std::span<std::uint8_t> data, std::size_t& transferred) {
    transferred = 0;
    UsbStatus status = UsbStatus::NoDevice;
    Clock::time_point deadline;
    std::optional<Clock::time_point> answerAt;
    const bool ran = RunOnBus([&] {
        std::shared_ptr<VirtualDevice> model;
        {
            std::lock_guard lock(mutex_);
            const auto device = devices_.find(handle.device);
            if (device == devices_.end() || handle.released) return;
            model = device->second->model;
        }
        const std::size_t length = std::min<std::size_t>(setup.wLength, data.size());
        std::vector<std::uint8_t> answer;
        std::span<const std::uint8_t> dataOut;
        if (!setup.DeviceToHost()) dataOut = data.first(length);
        {
            std::lock_guard lock(mutex_);
            deadline = Clock::now() + controlTimeout_;
        }
        status = AnswerControlRequest(*model, setup, dataOut, answer);
        if (status != UsbStatus::Ok) return;
        // A slow device: the answer comes late, or after the host gave up.
        const auto delay = model->ControlDelay(setup);
        if (delay > std::chrono::milliseconds(0)) {
            std::lock_guard lock(mutex_);
            if (delay >= controlTimeout_) {
                status = UsbStatus::Timeout;
                return;
            }
            answerAt = Clock::now() + delay;
        }
        if (setup.DeviceToHost()) {
            transferred = std::min(answer.size(), length);
            std::copy_n(answer.begin(), transferred, data.begin());
        } else {
            transferred = length;
        }
    });
    if (!ran) return UsbStatus::NoDevice;
    if (status == UsbStatus::Ok && answerAt) {
        // Waited for on the caller's thread, as for one left unanswered.
        std::unique_lock lock(mutex_);
        if (departed_.wait_until(lock, *answerAt, [&] {
                return handle.released || !devices_.contains(handle.device);
            })) {
            transferred = 0;
            status = UsbStatus::NoDevice;
        }
    }
    if (status == UsbStatus::Timeout) {
        // Left unanswered: the host waits for it until its timeout, or until
        // the device leaves. Not on the bus thread, which goes on meanwhile.
        std::unique_lock lock(mutex_);
        const bool gone = departed_.wait_until(
            lock, deadline, [&] { return handle.released || !devices_.contains(handle.device); });
        if (gone) status = UsbStatus::NoDevice;
    }
    return status;
}

}  // namespace tamby::driver
