// Endpoint faults a device model sets on its pipes. Contract: a new mode
// takes hold, under the bus's lock, of the transfers waiting on the pipe: a
// halt ends them with Stall, as it does each later one until the host's next
// transfer on the pipe clears it; a bulk-out transfer on a NAKing pipe (also
// one the device starts NAKing while it handles it) waits until the host's
// bulk-out timeout ends it with Timeout, unless a cancel or the device's
// departure ends it first. A flooding interrupt pipe is served where reads
// are matched (virtual_bus_transfers.cpp).
#include <algorithm>
#include <vector>

#include "driver/virtual_bus_impl.h"

namespace tamby::driver {

void VirtualBus::Impl::Connection::SetEndpointMode(std::uint8_t interfaceNumber,
                                                   std::uint8_t endpoint, EndpointMode mode) {
    std::lock_guard lock(bus.mutex_);
    auto* state = InterfaceLocked(interfaceNumber);
    Pipe pipe;
    if (!state || !connected || !state->PipeOf(endpoint, pipe)) return;
    state->Mode(pipe) = mode;
    bus.ApplyModeLocked(*this, *state, pipe);
}

void VirtualBus::Impl::ApplyModeLocked(Connection& connection, InterfaceState& state, Pipe pipe) {
    const EndpointMode mode = state.Mode(pipe);
    if (mode == EndpointMode::Halted) {
        auto& waiting = pipe == Pipe::BulkIn      ? state.waitingBulkIn
                        : pipe == Pipe::Interrupt ? state.waitingInterrupt
                                                  : state.nakedBulkOut;
        for (auto& transfer : waiting) {
            transfer->status = UsbStatus::Stall;
            transfer->out.clear();
            ScheduleLocked(transfer, Clock::now());
        }
        waiting.clear();
    }
    MatchLocked(connection, state);
}

void VirtualBus::Impl::NakLocked(InterfaceState& state, const std::shared_ptr<Transfer>& transfer) {
    state.nakedBulkOut.push_back(transfer);
    PostLocked(Clock::now() + bulkOutTimeout_, [this, transfer] { TimeOut(transfer); });
}

void VirtualBus::Impl::TimeOut(const std::shared_ptr<Transfer>& transfer) {
    {
        std::lock_guard lock(mutex_);
        if (transfer->finished) return;
        transfer->finished = true;
        transfer->owner->running.erase(transfer->seq);
        ++transfer->owner->callbacksRunning;
        if (auto* state = InterfaceOfLocked(*transfer->owner)) {
            std::erase(state->nakedBulkOut, transfer);
        }
    }
    Call(*transfer, UsbStatus::Timeout, 0);
}

bool VirtualBus::Impl::TakenAfterDelivery(const std::shared_ptr<Transfer>& transfer) {
    std::lock_guard lock(mutex_);
    auto* state = InterfaceOfLocked(*transfer->owner);
    if (state == nullptr || transfer->owner->released) return true;
    const EndpointMode mode = state->Mode(Pipe::BulkOut);
    if (mode == EndpointMode::Halted) transfer->status = UsbStatus::Stall;
    if (mode != EndpointMode::Nak) return true;
    transfer->finished = false;
    transfer->owner->running.emplace(transfer->seq, transfer);
    --transfer->owner->callbacksRunning;
    callbackEnded_.notify_all();
    NakLocked(*state, transfer);
    return false;
}

}  // namespace tamby::driver
