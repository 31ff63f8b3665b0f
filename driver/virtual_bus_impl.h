#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "driver/bus.h"
#include "driver/device_profile.h"
#include "driver/virtual_bus.h"
#include "driver/virtual_device.h"

// Inside the virtual bus: the connections of the device models, their claimed
// interfaces and running transfers, and the bus thread that runs timed tasks
// in order of their time. One lock (mutex_, rank 42) guards all of it;
// functions named ...Locked are called holding it. Transfer callbacks,
// listener calls and calls of a device model run with the lock released.

namespace tamby::driver {

class VirtualBus::Impl : public std::enable_shared_from_this<VirtualBus::Impl> {
public:
    using Clock = std::chrono::steady_clock;

    enum class Pipe { BulkIn, BulkOut, Interrupt };

    struct HandleState;

    // A transfer from submission until its callback has been called.
    struct Transfer {
        std::uint64_t seq = 0;
        std::shared_ptr<HandleState> owner;
        Pipe pipe = Pipe::BulkIn;
        std::span<std::uint8_t> in;
        std::vector<std::uint8_t> out;  // bulk-in bytes taken from the device
        // Bulk-out bytes: the caller's, valid until the callback.
        std::span<const std::uint8_t> sent;
        bool zeroLengthPacket = false;
        UsbStatus status = UsbStatus::Ok;  // what it completes with
        TransferCallback done;             // dropped once called
        bool finished = false;             // its callback is claimed
    };

    // One claim of an interface.
    struct HandleState {
        BusDeviceId device = 0;
        std::uint8_t interfaceNumber = 0;
        std::map<std::uint64_t, std::shared_ptr<Transfer>> running;
        int callbacksRunning = 0;
        bool released = false;
    };

    struct InterfaceState {
        UsbInterface descriptor;
        std::deque<std::vector<std::uint8_t>> bulkIn;  // the device's data not yet read
        std::deque<std::array<std::uint8_t, 16>> interrupts;
        std::deque<std::shared_ptr<Transfer>> waitingBulkIn;
        std::deque<std::shared_ptr<Transfer>> waitingInterrupt;
        // A bulk-out transfer not yet ended by a short packet.
        std::vector<std::uint8_t> partialOut;
        std::shared_ptr<HandleState> claim;
        // What the device makes of each pipe, and the bulk-out transfers it
        // never takes while that pipe NAKs.
        std::array<EndpointMode, 3> modes{};
        std::deque<std::shared_ptr<Transfer>> nakedBulkOut;

        EndpointMode& Mode(Pipe pipe) { return modes[static_cast<std::size_t>(pipe)]; }
        // The pipe of an endpoint address; false when the interface has no such endpoint.
        bool PipeOf(std::uint8_t endpoint, Pipe& pipe) const {
            if (endpoint == 0) return false;
            if (endpoint == descriptor.bulkIn) {
                pipe = Pipe::BulkIn;
            } else if (endpoint == descriptor.bulkOut) {
                pipe = Pipe::BulkOut;
            } else if (endpoint == descriptor.interruptIn) {
                pipe = Pipe::Interrupt;
            } else {
                return false;
            }
            return true;
        }
    };

    // One connection of a device model.
    class Connection : public VirtualDeviceHost {
    public:
        Connection(Impl& bus, BusDeviceId id, std::shared_ptr<VirtualDevice> model,
                   std::chrono::microseconds latency)
            : bus(bus), id(id), model(std::move(model)), latency(latency) {}

        void QueueBulkInAfter(std::chrono::milliseconds delay, std::uint8_t interfaceNumber,
                              std::vector<std::uint8_t> data) override;
        void QueueBulkInLocked(std::uint8_t interfaceNumber, std::vector<std::uint8_t> data);
        void QueueInterrupt(std::uint8_t interfaceNumber,
                            const std::array<std::uint8_t, 16>& packet) override;
        void Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) override;

        void SetEndpointMode(std::uint8_t interfaceNumber, std::uint8_t endpoint,
                             EndpointMode mode) override;

        InterfaceState* InterfaceLocked(std::uint8_t number) {
            const auto entry = interfaces.find(number);
            return entry == interfaces.end() ? nullptr : &entry->second;
        }

        Impl& bus;
        const BusDeviceId id;
        const std::shared_ptr<VirtualDevice> model;
        const std::chrono::microseconds latency;
        BusDeviceInfo info;
        std::map<std::uint8_t, InterfaceState> interfaces;
        bool connected = true;
        // Bulk-in transfers waiting on the bus's timers, and when the last is due.
        std::size_t lateBulkIn = 0;
        Clock::time_point lateBulkInAt{};
    };

    class Claimed;

    Impl();

    // Stops the thread; every device must have been unplugged.
    void Shutdown();

    BusDeviceId NewId();

    // Runs `task` on the bus thread and waits for it; false once the bus is stopped.
    bool RunOnBus(const std::function<void()>& task);

    void PlugOnBus(const std::shared_ptr<VirtualDevice>& model, std::chrono::microseconds latency,
                   BusDeviceId id);
    void UnplugOnBus(BusDeviceId id);
    void SetListener(BusListener* listener);
    std::vector<BusDeviceId> DeviceIds();

    void SetLinkRate(std::uint64_t bytesPerSecond);

    void RecordEvents(bool on);
    std::vector<BusEvent> TakeEvents();
    void RecordLocked(BusEvent::Kind kind, std::size_t bytes, std::span<const std::uint8_t> data);
    void Record(BusEvent::Kind kind, std::span<const std::uint8_t> data);

    UsbStatus Open(BusDeviceId device, std::uint8_t interfaceNumber,
                   std::unique_ptr<BusInterface>& claimed);

    void SetTimeouts(std::chrono::milliseconds control, std::chrono::milliseconds bulkOut);

    UsbStatus Control(HandleState& handle, const SetupPacket& setup, std::span<std::uint8_t> data,
                      std::size_t& transferred);
    UsbStatus Submit(const std::shared_ptr<HandleState>& handle, Pipe pipe,
                     std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                     bool zeroLengthPacket, TransferCallback done);
    void CancelAll(HandleState& handle);
    void Release(const std::shared_ptr<HandleState>& handle);

private:
    void PostLocked(Clock::time_point when, std::function<void()> task);
    void Run();

    // When a transfer of `bytes` on the link, started now, has finished.
    Clock::time_point LinkTimeLocked(std::size_t bytes, std::chrono::microseconds latency);

    // Pairs the device's waiting data with waiting host reads.
    void MatchLocked(Connection& connection, InterfaceState& state);

    // A pipe's new mode takes hold of the transfers waiting on it.
    void ApplyModeLocked(Connection& connection, InterfaceState& state, Pipe pipe);

    // A bulk-out transfer the device does not take: it ends at the host's
    // timeout, unless a cancel or the device's departure ends it first.
    void NakLocked(InterfaceState& state, const std::shared_ptr<Transfer>& transfer);
    void TimeOut(const std::shared_ptr<Transfer>& transfer);

    InterfaceState* InterfaceOfLocked(const HandleState& handle);

    void ScheduleLocked(const std::shared_ptr<Transfer>& transfer, Clock::time_point when);

    // A scheduled transfer is due: deliver it unless it was cancelled meanwhile.
    void Complete(const std::shared_ptr<Transfer>& transfer);

    // The device may have stopped taking data while it handled this
    // transfer: a NAK leaves it running (false), a halt refuses it.
    bool TakenAfterDelivery(const std::shared_ptr<Transfer>& transfer);

    // The device sees one transfer when a short packet ends it; a transfer of
    // whole packets without a zero-length packet runs on into the next one.
    void DeliverBulkOut(Transfer& transfer, VirtualDevice& model);

    // Calls a claimed transfer's callback (counted as running by the caller).
    void Call(Transfer& transfer, UsbStatus status, std::size_t bytes);

    // Claims the callbacks of every running transfer of a handle.
    void TakeRunningLocked(HandleState& handle, std::vector<std::shared_ptr<Transfer>>& taken);

    void Finish(const std::vector<std::shared_ptr<Transfer>>& transfers, UsbStatus status);

    std::mutex mutex_;  // lock rank 42 (driver/lock_ranks.h)
    std::condition_variable wake_;
    std::condition_variable callbackEnded_;
    std::condition_variable departed_;  // a device has left the bus
    std::chrono::milliseconds controlTimeout_ = profile::kControlTimeout;
    std::chrono::milliseconds bulkOutTimeout_ = profile::kBulkOutTimeout;
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> tasks_;
    std::map<BusDeviceId, std::shared_ptr<Connection>> devices_;
    BusListener* listener_ = nullptr;
    BusDeviceId nextId_ = 1;
    std::uint64_t nextSeq_ = 1;
    std::uint64_t linkRate_ = 0;
    std::atomic<bool> recording_{false};
    std::vector<BusEvent> events_;
    Clock::time_point linkFreeAt_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tamby::driver
