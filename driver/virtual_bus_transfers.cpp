// Bulk and interrupt transfers on the virtual bus. Contract: the host's reads
// wait until the device model queues data or an interrupt packet, and are
// matched with it in order; every transfer completes on the bus thread at the
// time the link and the device's latency give, and its callback is called
// there once, with the bus's lock released, unless a cancel or the device's
// departure claimed it first. CancelAll returns once no callback of the
// handle runs.
#include <algorithm>
#include <cstring>

#include "driver/virtual_bus_impl.h"

namespace tamby::driver {

namespace {

// How often the host polls an interrupt-in pipe (bInterval 1 at full speed).
constexpr auto kPollInterval = std::chrono::milliseconds(1);

}  // namespace

// Data without a delay goes straight to the pipe only while no late data is outstanding. The count
// covers the whole connection, so late data of one interface also holds back data of another.
void VirtualBus::Impl::Connection::QueueBulkInAfter(std::chrono::milliseconds delay,
                                                    std::uint8_t interfaceNumber,
                                                    std::vector<std::uint8_t> data) {
    std::lock_guard lock(bus.mutex_);
    if (!connected) return;
    if (delay.count() <= 0 && lateBulkIn == 0) {
        return QueueBulkInLocked(interfaceNumber, std::move(data));
    }
    // On the bus's timers; what comes while a late transfer waits
    // queues behind it.
    lateBulkInAt = std::max(lateBulkInAt, Clock::now() + delay);
    ++lateBulkIn;
    // The due time never moves backwards. Data queued at 0 ms with a 50 ms delay is due at 50;
    // data queued at 5 ms with a 10 ms delay gets max(50, 15) = 50, and the posting order breaks
    // the tie.
    bus.PostLocked(lateBulkInAt,
                   [&bus = bus, id = id, interfaceNumber, data = std::move(data)]() mutable {
                       // The task looks the connection up by id instead of holding it, since the
                       // device may have left before the data is due; the data is then dropped.
                       std::lock_guard lock(bus.mutex_);
                       const auto device = bus.devices_.find(id);
                       if (device == bus.devices_.end()) return;
                       --device->second->lateBulkIn;
                       device->second->QueueBulkInLocked(interfaceNumber, std::move(data));
                   });
}

// Data for an unknown interface or a closed connection is dropped. An empty vector is queued like
// any other and ends one read with 0 bytes.
void VirtualBus::Impl::Connection::QueueBulkInLocked(std::uint8_t interfaceNumber,
                                                     std::vector<std::uint8_t> data) {
    if (auto* state = InterfaceLocked(interfaceNumber); state && connected) {
        bus.RecordLocked(BusEvent::Kind::DataQueued, data.size(), data);
        state->bulkIn.push_back(std::move(data));
        bus.MatchLocked(*this, *state);
    }
}

void VirtualBus::Impl::Connection::QueueInterrupt(std::uint8_t interfaceNumber,
                                                  const std::array<std::uint8_t, 16>& packet) {
    std::lock_guard lock(bus.mutex_);
    if (auto* state = InterfaceLocked(interfaceNumber); state && connected) {
        state->interrupts.push_back(packet);
        bus.MatchLocked(*this, *state);
    }
}

// Ok means that the transfer is registered and its callback will report the outcome; with any
// other result the callback is never called. The lock is held to the end, so the transfer cannot
// complete before it is fully set up.
UsbStatus VirtualBus::Impl::Submit(const std::shared_ptr<HandleState>& handle, Pipe pipe,
                                   std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                                   bool zeroLengthPacket, TransferCallback done) {
    std::lock_guard lock(mutex_);
    const auto device = devices_.find(handle->device);
    if (device == devices_.end() || handle->released) return UsbStatus::NoDevice;
    Connection& connection = *device->second;
    InterfaceState* state = connection.InterfaceLocked(handle->interfaceNumber);
    const UsbInterface& descriptor = state->descriptor;
    const std::uint8_t endpoint = pipe == Pipe::BulkIn    ? descriptor.bulkIn
                                  : pipe == Pipe::BulkOut ? descriptor.bulkOut
                                                          : descriptor.interruptIn;
    // Address 0 marks a pipe that the interface does not have.
    if (endpoint == 0) return UsbStatus::Stall;
    // The host clears a halted pipe before it uses it again.
    if (state->Mode(pipe) == EndpointMode::Halted) state->Mode(pipe) = EndpointMode::Normal;

    auto transfer = std::make_shared<Transfer>();
    transfer->seq = nextSeq_++;
    transfer->owner = handle;
    transfer->pipe = pipe;
    transfer->done = std::move(done);
    // Entered before it is queued or scheduled, so that a cancel finds it in whatever state it
    // waits. The sequence number as key makes cancels run in submission order.
    handle->running.emplace(transfer->seq, transfer);
    switch (pipe) {
        case Pipe::BulkOut:
            RecordLocked(BusEvent::Kind::WriteSubmitted, out.size(), out);
            // Only a view is kept: the caller's bytes are read when the transfer is delivered, not
            // here.
            transfer->sent = out;
            transfer->zeroLengthPacket = zeroLengthPacket;
            if (state->Mode(pipe) == EndpointMode::Nak) {
                // A refused write takes no link time; just its timeout is posted.
                NakLocked(*state, transfer);
            } else {
                ScheduleLocked(transfer, LinkTimeLocked(out.size(), connection.latency));
            }
            break;
        case Pipe::BulkIn:
            RecordLocked(BusEvent::Kind::ReadSubmitted, in.size(), {});
            transfer->in = in;
            // An empty read never waits for data, as matching it would use up a zero-length entry
            // meant for a later read.
            if (in.empty()) {
                ScheduleLocked(transfer, LinkTimeLocked(0, connection.latency));
            } else {
                state->waitingBulkIn.push_back(transfer);
            }
            break;
        case Pipe::Interrupt:
            transfer->in = in;
            state->waitingInterrupt.push_back(transfer);
            break;
    }
    // Data that arrived before the read was submitted is matched here; otherwise the read stays
    // queued until the device queues some.
    MatchLocked(connection, *state);
    return UsbStatus::Ok;
}

// Called whenever a read, data or a pipe mode is added or changed, so that data and a read never
// both stay waiting on one pipe.
void VirtualBus::Impl::MatchLocked(Connection& connection, InterfaceState& state) {
    while (!state.waitingBulkIn.empty() && !state.bulkIn.empty()) {
        auto transfer = std::move(state.waitingBulkIn.front());
        state.waitingBulkIn.pop_front();
        auto& data = state.bulkIn.front();
        // One read takes from one queued block only. With 700 bytes queued, a 512-byte read takes
        // 512 and leaves 188 at the front for the next read; that one finishes with 188 even if
        // another block follows.
        const std::size_t take = std::min(transfer->in.size(), data.size());
        transfer->out.assign(data.begin(), data.begin() + take);
        data.erase(data.begin(), data.begin() + take);
        if (data.empty()) state.bulkIn.pop_front();
        ScheduleLocked(transfer, LinkTimeLocked(take, connection.latency));
    }
    // A flooding pipe has a packet for every poll, one poll interval on.
    while (state.Mode(Pipe::Interrupt) == EndpointMode::Flooding &&
           !state.waitingInterrupt.empty()) {
        auto transfer = std::move(state.waitingInterrupt.front());
        state.waitingInterrupt.pop_front();
        transfer->out.assign(std::min<std::size_t>(transfer->in.size(), 16), 0xF1);
        // Flood packets bypass the link, so they neither wait for it nor delay other transfers.
        ScheduleLocked(transfer, Clock::now() + kPollInterval + connection.latency);
    }
    // During a flood the loop above has already emptied the waiting reads, so packets the device
    // queued stay here until the mode changes.
    while (!state.waitingInterrupt.empty() && !state.interrupts.empty()) {
        auto transfer = std::move(state.waitingInterrupt.front());
        state.waitingInterrupt.pop_front();
        const auto& packet = state.interrupts.front();
        const std::size_t take = std::min(transfer->in.size(), packet.size());
        transfer->out.assign(packet.begin(), packet.begin() + take);
        // The packet goes even if the read was shorter: an 8-byte read gets the first 8 of its 16
        // bytes and the rest is dropped, unlike bulk data.
        state.interrupts.pop_front();
        ScheduleLocked(transfer, LinkTimeLocked(take, connection.latency));
    }
}

VirtualBus::Impl::InterfaceState* VirtualBus::Impl::InterfaceOfLocked(const HandleState& handle) {
    const auto device = devices_.find(handle.device);
    return device == devices_.end() ? nullptr
                                    : device->second->InterfaceLocked(handle.interfaceNumber);
}

// A cancel does not withdraw the posted task. The task keeps the transfer alive until it is due,
// and Complete then finds it finished.
void VirtualBus::Impl::ScheduleLocked(const std::shared_ptr<Transfer>& transfer,
                                      Clock::time_point when) {
    PostLocked(when, [this, transfer] { Complete(transfer); });
}

void VirtualBus::Impl::Complete(const std::shared_ptr<Transfer>& transfer) {
    std::shared_ptr<VirtualDevice> model;
    {
        std::lock_guard lock(mutex_);
        if (transfer->finished) return;
        // A write already marked Stall skips this check, so a mode set since then cannot turn it
        // back into a waiting one.
        if (transfer->pipe == Pipe::BulkOut && transfer->status == UsbStatus::Ok) {
            // The pipe's mode when the data reaches the device.
            if (auto* state = InterfaceOfLocked(*transfer->owner)) {
                if (state->Mode(Pipe::BulkOut) == EndpointMode::Nak) {
                    // Still unfinished and in the running map, so a cancel can claim it before the
                    // timeout does.
                    return NakLocked(*state, transfer);
                }
                if (state->Mode(Pipe::BulkOut) == EndpointMode::Halted) {
                    transfer->status = UsbStatus::Stall;
                }
            }
        }
        if (transfer->pipe == Pipe::BulkIn) {
            RecordLocked(BusEvent::Kind::ReadCompleted, transfer->out.size(), transfer->out);
        }
        // Claiming, leaving the running map and counting the callback happen under one lock:
        // CancelAll either takes the transfer itself or sees the count and waits.
        transfer->finished = true;
        transfer->owner->running.erase(transfer->seq);
        ++transfer->owner->callbacksRunning;
        const auto device = devices_.find(transfer->owner->device);
        // This reference keeps the model alive if the device is unplugged once the lock is
        // released.
        if (device != devices_.end()) model = device->second->model;
    }
    std::size_t bytes = transfer->out.size();
    if (transfer->status != UsbStatus::Ok) {
        bytes = 0;
    } else if (transfer->pipe == Pipe::BulkOut) {
        if (model) DeliverBulkOut(*transfer, *model);
        // The whole write counts as sent, even when its bytes are still held back for a frame that
        // continues.
        bytes = transfer->sent.size();
        // When the model began to NAK while handling the data, the transfer is running again and
        // its callback is left to the timeout or a cancel.
        if (!TakenAfterDelivery(transfer)) return;
        if (transfer->status != UsbStatus::Ok) bytes = 0;
    } else if (bytes > 0) {
        // The caller's buffer is written only after the claim, so a cancelled read leaves it
        // untouched. It is large enough, since matching took no more than its size.
        std::memcpy(transfer->in.data(), transfer->out.data(), bytes);
    }
    Call(*transfer, transfer->status, bytes);
}

void VirtualBus::Impl::DeliverBulkOut(Transfer& transfer, VirtualDevice& model) {
    std::vector<std::uint8_t> frame;
    {
        std::lock_guard lock(mutex_);
        const auto device = devices_.find(transfer.owner->device);
        if (device == devices_.end()) return;
        auto* state = device->second->InterfaceLocked(transfer.owner->interfaceNumber);
        // At least 1, so that a descriptor with packet size 0 does not divide by zero below.
        const std::size_t packet = std::max<std::size_t>(1, state->descriptor.bulkPacketSize);
        auto& partial = state->partialOut;
        partial.insert(partial.end(), transfer.sent.begin(), transfer.sent.end());
        // With 64-byte packets, a 128-byte write is held back and a following 10-byte write
        // delivers one frame of 138. An empty write is not whole, so it ends the frame too.
        const bool whole = !transfer.sent.empty() && transfer.sent.size() % packet == 0;
        if (whole && !transfer.zeroLengthPacket) return;
        frame.swap(partial);
    }
    Record(BusEvent::Kind::DeviceStart, frame);
    // Called unlocked because the model may queue data or change a pipe's mode from here, and both
    // take the lock.
    model.OnBulkOut(transfer.owner->interfaceNumber, frame);
    Record(BusEvent::Kind::DeviceEnd, frame);
}

void VirtualBus::Impl::Call(Transfer& transfer, UsbStatus status, std::size_t bytes) {
    // Moved out so that the callback and what it holds go away on return, even if a posted task
    // still refers to the transfer.
    auto done = std::move(transfer.done);
    done(status, bytes);
    {
        std::lock_guard lock(mutex_);
        // Lowered only after the callback has returned, which is what CancelAll relies on.
        --transfer.owner->callbacksRunning;
        callbackEnded_.notify_all();
    }
}  // `done` may hold the last reference to the transfer's file: released unlocked

void VirtualBus::Impl::TakeRunningLocked(HandleState& handle,
                                         std::vector<std::shared_ptr<Transfer>>& taken) {
    for (auto& [seq, transfer] : handle.running) {
        // Makes a completion or timeout task still posted for this transfer return without effect.
        transfer->finished = true;
        taken.push_back(transfer);
    }
    handle.running.clear();
    const auto device = devices_.find(handle.device);
    if (device == devices_.end()) return;
    if (auto* state = device->second->InterfaceLocked(handle.interfaceNumber)) {
        // Otherwise a cancelled read would still be matched and use up data meant for a later one.
        // The device's queued data itself stays.
        state->waitingBulkIn.clear();
        state->waitingInterrupt.clear();
        state->nakedBulkOut.clear();
    }
}

void VirtualBus::Impl::Finish(const std::vector<std::shared_ptr<Transfer>>& transfers,
                              UsbStatus status) {
    for (const auto& transfer : transfers) {
        {
            std::lock_guard lock(mutex_);
            // Balances the decrement in Call, which expects its caller to have counted the
            // callback.
            ++transfer->owner->callbacksRunning;
        }
        Call(*transfer, status, 0);
    }
}

// Cancelled callbacks run on the calling thread. Must not be called from a callback of the same
// handle: that callback is counted as running, so the wait would not end.
void VirtualBus::Impl::CancelAll(HandleState& handle) {
    std::unique_lock lock(mutex_);
    // A callback running meanwhile may start a new transfer: repeat until none runs.
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> taken;
        TakeRunningLocked(handle, taken);
        if (!taken.empty()) {
            lock.unlock();
            Finish(taken, UsbStatus::Cancelled);
            lock.lock();
            continue;
        }
        if (handle.callbacksRunning == 0) return;
        // Also woken when a delivered write goes back to running because the device NAKs; the next
        // round then takes it.
        callbackEnded_.wait(lock);
    }
}

}  // namespace tamby::driver
