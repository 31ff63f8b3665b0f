#include "driver/virtual_bus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "driver/device_profile.h"

namespace tamby::driver {
namespace {

using Clock = std::chrono::steady_clock;

// How often the host polls an interrupt-in pipe (bInterval 1 at full speed).
constexpr auto kPollInterval = std::chrono::milliseconds(1);

enum class Pipe { BulkIn, BulkOut, Interrupt };

struct HandleState;

// A transfer from submission until its callback has been called.
struct Transfer {
    std::uint64_t seq = 0;
    std::shared_ptr<HandleState> owner;
    Pipe pipe = Pipe::BulkIn;
    std::span<std::uint8_t> in;
    std::vector<std::uint8_t> out;       // bulk-in bytes taken from the device
    std::span<const std::uint8_t> sent;  // bulk-out bytes: the caller's, valid until the callback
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
    std::vector<std::uint8_t> partialOut;  // a bulk-out transfer not yet ended by a short packet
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

}  // namespace

class VirtualBus::Impl : public std::enable_shared_from_this<VirtualBus::Impl> {
public:
    // One connection of a device model.
    class Connection : public VirtualDeviceHost {
    public:
        Connection(Impl& bus, BusDeviceId id, std::shared_ptr<VirtualDevice> model,
                   std::chrono::microseconds latency)
            : bus(bus), id(id), model(std::move(model)), latency(latency) {}

        void QueueBulkInAfter(std::chrono::milliseconds delay, std::uint8_t interfaceNumber,
                              std::vector<std::uint8_t> data) override {
            std::lock_guard lock(bus.mutex_);
            if (!connected) return;
            if (delay.count() <= 0 && lateBulkIn == 0) {
                return QueueBulkInLocked(interfaceNumber, std::move(data));
            }
            // On the bus's timers; what comes while a late transfer waits
            // queues behind it.
            lateBulkInAt = std::max(lateBulkInAt, Clock::now() + delay);
            ++lateBulkIn;
            bus.PostLocked(lateBulkInAt, [&bus = bus, id = id, interfaceNumber,
                                          data = std::move(data)]() mutable {
                std::lock_guard lock(bus.mutex_);
                const auto device = bus.devices_.find(id);
                if (device == bus.devices_.end()) return;
                --device->second->lateBulkIn;
                device->second->QueueBulkInLocked(interfaceNumber, std::move(data));
            });
        }
        void QueueBulkInLocked(std::uint8_t interfaceNumber, std::vector<std::uint8_t> data) {
            if (auto* state = InterfaceLocked(interfaceNumber); state && connected) {
                bus.RecordLocked(BusEvent::Kind::DataQueued, data.size(), data);
                state->bulkIn.push_back(std::move(data));
                bus.MatchLocked(*this, *state);
            }
        }
        void QueueInterrupt(std::uint8_t interfaceNumber,
                            const std::array<std::uint8_t, 16>& packet) override {
            std::lock_guard lock(bus.mutex_);
            if (auto* state = InterfaceLocked(interfaceNumber); state && connected) {
                state->interrupts.push_back(packet);
                bus.MatchLocked(*this, *state);
            }
        }
        void Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) override {
            std::lock_guard lock(bus.mutex_);
            bus.PostLocked(Clock::now(), [&bus = bus, id = id] { bus.UnplugOnBus(id); });
            if (rejoinAfter) {
                bus.PostLocked(Clock::now() + *rejoinAfter,
                               [&bus = bus, model = model, latency = latency] {
                                   bus.PlugOnBus(model, latency, bus.NewId());
                               });
            }
        }

        void SetEndpointMode(std::uint8_t interfaceNumber, std::uint8_t endpoint,
                             EndpointMode mode) override {
            std::lock_guard lock(bus.mutex_);
            auto* state = InterfaceLocked(interfaceNumber);
            Pipe pipe;
            if (!state || !connected || !state->PipeOf(endpoint, pipe)) return;
            state->Mode(pipe) = mode;
            bus.ApplyModeLocked(*this, *state, pipe);
        }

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

    Impl() : thread_([this] { Run(); }) {}

    // Stops the thread; every device must have been unplugged.
    void Shutdown() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
        tasks_.clear();
    }

    BusDeviceId NewId() {
        std::lock_guard lock(mutex_);
        return nextId_++;
    }

    // Runs `task` on the bus thread and waits for it; false once the bus is stopped.
    bool RunOnBus(const std::function<void()>& task) {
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

    void PlugOnBus(const std::shared_ptr<VirtualDevice>& model, std::chrono::microseconds latency,
                   BusDeviceId id) {
        auto connection = std::make_shared<Connection>(*this, id, model, latency);
        connection->info.id = id;
        // One bus; addresses handed out in turn, as a hub does.
        connection->info.busNumber = 1;
        connection->info.address = static_cast<std::uint8_t>(1 + (id - 1) % 127);
        connection->info.descriptor = model->DeviceDescriptor();
        connection->info.interfaces = model->Interfaces();
        connection->info.configuration = model->ConfigurationBytes();
        for (const UsbInterface& descriptor : connection->info.interfaces) {
            connection->interfaces[descriptor.number].descriptor = descriptor;
        }
        BusListener* listener;
        {
            std::lock_guard lock(mutex_);
            devices_[id] = connection;
            listener = listener_;
        }
        model->OnConnected(*connection);
        if (listener) listener->OnDeviceArrived(connection->info);
    }

    void UnplugOnBus(BusDeviceId id) {
        std::vector<std::shared_ptr<Transfer>> ended;
        std::shared_ptr<Connection> connection;
        BusListener* listener;
        {
            std::lock_guard lock(mutex_);
            const auto entry = devices_.find(id);
            if (entry == devices_.end()) return;
            connection = entry->second;
            devices_.erase(entry);
            connection->connected = false;
            for (auto& [number, state] : connection->interfaces) {
                if (state.claim) TakeRunningLocked(*state.claim, ended);
            }
            listener = listener_;
        }
        departed_.notify_all();
        Finish(ended, UsbStatus::NoDevice);
        connection->model->OnDisconnected();
        if (listener) listener->OnDeviceLeft(id);
    }

    void SetListener(BusListener* listener) {
        std::vector<BusDeviceInfo> present;
        {
            std::lock_guard lock(mutex_);
            listener_ = listener;
            for (const auto& [id, connection] : devices_) present.push_back(connection->info);
        }
        if (listener) {
            for (const BusDeviceInfo& info : present) listener->OnDeviceArrived(info);
        }
    }

    std::vector<BusDeviceId> DeviceIds() {
        std::lock_guard lock(mutex_);
        std::vector<BusDeviceId> ids;
        for (const auto& [id, connection] : devices_) ids.push_back(id);
        return ids;
    }

    void SetLinkRate(std::uint64_t bytesPerSecond) {
        std::lock_guard lock(mutex_);
        linkRate_ = bytesPerSecond;
    }

    void RecordEvents(bool on) {
        std::lock_guard lock(mutex_);
        events_.clear();
        recording_.store(on, std::memory_order_relaxed);
    }

    std::vector<BusEvent> TakeEvents() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }

    void RecordLocked(BusEvent::Kind kind, std::size_t bytes, std::span<const std::uint8_t> data) {
        if (!recording_.load(std::memory_order_relaxed)) return;
        BusEvent& event = events_.emplace_back();
        event.kind = kind;
        event.time = Clock::now();
        event.bytes = static_cast<std::uint32_t>(bytes);
        std::copy_n(data.begin(), std::min(data.size(), event.head.size()), event.head.begin());
    }

    void Record(BusEvent::Kind kind, std::span<const std::uint8_t> data) {
        if (!recording_.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(mutex_);
        RecordLocked(kind, data.size(), data);
    }

    UsbStatus Open(BusDeviceId device, std::uint8_t interfaceNumber,
                   std::unique_ptr<BusInterface>& claimed);

    void SetTimeouts(std::chrono::milliseconds control, std::chrono::milliseconds bulkOut) {
        std::lock_guard lock(mutex_);
        controlTimeout_ = control;
        bulkOutTimeout_ = bulkOut;
    }

    UsbStatus Control(HandleState& handle, const SetupPacket& setup, std::span<std::uint8_t> data,
                      std::size_t& transferred);
    UsbStatus Submit(const std::shared_ptr<HandleState>& handle, Pipe pipe,
                     std::span<std::uint8_t> in, std::span<const std::uint8_t> out,
                     bool zeroLengthPacket, TransferCallback done);
    void CancelAll(HandleState& handle);
    void Release(const std::shared_ptr<HandleState>& handle);

private:
    void PostLocked(Clock::time_point when, std::function<void()> task) {
        const auto added = tasks_.emplace(std::make_pair(when, nextSeq_++), std::move(task));
        // The thread sleeps until its earliest task is due: only a new
        // earliest task changes that.
        if (added == tasks_.begin()) wake_.notify_all();
    }

    void Run() {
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

    // When a transfer of `bytes` on the link, started now, has finished.
    Clock::time_point LinkTimeLocked(std::size_t bytes, std::chrono::microseconds latency) {
        auto start = std::max(Clock::now(), linkFreeAt_);
        if (linkRate_ > 0) {
            start += std::chrono::microseconds(bytes * 1'000'000 / linkRate_);
            linkFreeAt_ = start;
        }
        return start + latency;
    }

    // Pairs the device's waiting data with waiting host reads.
    void MatchLocked(Connection& connection, InterfaceState& state) {
        while (!state.waitingBulkIn.empty() && !state.bulkIn.empty()) {
            auto transfer = std::move(state.waitingBulkIn.front());
            state.waitingBulkIn.pop_front();
            auto& data = state.bulkIn.front();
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
            ScheduleLocked(transfer, Clock::now() + kPollInterval + connection.latency);
        }
        while (!state.waitingInterrupt.empty() && !state.interrupts.empty()) {
            auto transfer = std::move(state.waitingInterrupt.front());
            state.waitingInterrupt.pop_front();
            const auto& packet = state.interrupts.front();
            const std::size_t take = std::min(transfer->in.size(), packet.size());
            transfer->out.assign(packet.begin(), packet.begin() + take);
            state.interrupts.pop_front();
            ScheduleLocked(transfer, LinkTimeLocked(take, connection.latency));
        }
    }

    // A pipe's new mode takes hold of the transfers waiting on it.
    void ApplyModeLocked(Connection& connection, InterfaceState& state, Pipe pipe) {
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

    // A bulk-out transfer the device does not take: it ends at the host's
    // timeout, unless a cancel or the device's departure ends it first.
    void NakLocked(InterfaceState& state, const std::shared_ptr<Transfer>& transfer) {
        state.nakedBulkOut.push_back(transfer);
        PostLocked(Clock::now() + bulkOutTimeout_, [this, transfer] { TimeOut(transfer); });
    }

    void TimeOut(const std::shared_ptr<Transfer>& transfer) {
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

    InterfaceState* InterfaceOfLocked(const HandleState& handle) {
        const auto device = devices_.find(handle.device);
        return device == devices_.end() ? nullptr
                                        : device->second->InterfaceLocked(handle.interfaceNumber);
    }

    void ScheduleLocked(const std::shared_ptr<Transfer>& transfer, Clock::time_point when) {
        PostLocked(when, [this, transfer] { Complete(transfer); });
    }

    // A scheduled transfer is due: deliver it unless it was cancelled meanwhile.
    void Complete(const std::shared_ptr<Transfer>& transfer) {
        std::shared_ptr<VirtualDevice> model;
        {
            std::lock_guard lock(mutex_);
            if (transfer->finished) return;
            if (transfer->pipe == Pipe::BulkOut && transfer->status == UsbStatus::Ok) {
                // The pipe's mode when the data reaches the device.
                if (auto* state = InterfaceOfLocked(*transfer->owner)) {
                    if (state->Mode(Pipe::BulkOut) == EndpointMode::Nak) {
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
            transfer->finished = true;
            transfer->owner->running.erase(transfer->seq);
            ++transfer->owner->callbacksRunning;
            const auto device = devices_.find(transfer->owner->device);
            if (device != devices_.end()) model = device->second->model;
        }
        std::size_t bytes = transfer->out.size();
        if (transfer->status != UsbStatus::Ok) {
            bytes = 0;
        } else if (transfer->pipe == Pipe::BulkOut) {
            if (model) DeliverBulkOut(*transfer, *model);
            bytes = transfer->sent.size();
            if (!TakenAfterDelivery(transfer)) return;
            if (transfer->status != UsbStatus::Ok) bytes = 0;
        } else if (bytes > 0) {
            std::memcpy(transfer->in.data(), transfer->out.data(), bytes);
        }
        Call(*transfer, transfer->status, bytes);
    }

    // The device may have stopped taking data while it handled this
    // transfer: a NAK leaves it running (false), a halt refuses it.
    bool TakenAfterDelivery(const std::shared_ptr<Transfer>& transfer) {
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

    // The device sees one transfer when a short packet ends it; a transfer of
    // whole packets without a zero-length packet runs on into the next one.
    void DeliverBulkOut(Transfer& transfer, VirtualDevice& model) {
        std::vector<std::uint8_t> frame;
        {
            std::lock_guard lock(mutex_);
            const auto device = devices_.find(transfer.owner->device);
            if (device == devices_.end()) return;
            auto* state = device->second->InterfaceLocked(transfer.owner->interfaceNumber);
            const std::size_t packet = std::max<std::size_t>(1, state->descriptor.bulkPacketSize);
            auto& partial = state->partialOut;
            partial.insert(partial.end(), transfer.sent.begin(), transfer.sent.end());
            const bool whole = !transfer.sent.empty() && transfer.sent.size() % packet == 0;
            if (whole && !transfer.zeroLengthPacket) return;
            frame.swap(partial);
        }
        Record(BusEvent::Kind::DeviceStart, frame);
        model.OnBulkOut(transfer.owner->interfaceNumber, frame);
        Record(BusEvent::Kind::DeviceEnd, frame);
    }

    // Calls a claimed transfer's callback (counted as running by the caller).
    void Call(Transfer& transfer, UsbStatus status, std::size_t bytes) {
        auto done = std::move(transfer.done);
        done(status, bytes);
        {
            std::lock_guard lock(mutex_);
            --transfer.owner->callbacksRunning;
            callbackEnded_.notify_all();
        }
    }  // `done` may hold the last reference to the transfer's file: released unlocked

    // Claims the callbacks of every running transfer of a handle.
    void TakeRunningLocked(HandleState& handle, std::vector<std::shared_ptr<Transfer>>& taken) {
        for (auto& [seq, transfer] : handle.running) {
            transfer->finished = true;
            taken.push_back(transfer);
        }
        handle.running.clear();
        const auto device = devices_.find(handle.device);
        if (device == devices_.end()) return;
        if (auto* state = device->second->InterfaceLocked(handle.interfaceNumber)) {
            state->waitingBulkIn.clear();
            state->waitingInterrupt.clear();
            state->nakedBulkOut.clear();
        }
    }

    void Finish(const std::vector<std::shared_ptr<Transfer>>& transfers, UsbStatus status) {
        for (const auto& transfer : transfers) {
            {
                std::lock_guard lock(mutex_);
                ++transfer->owner->callbacksRunning;
            }
            Call(*transfer, status, 0);
        }
    }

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

class VirtualBus::Impl::Claimed : public BusInterface {
public:
    Claimed(std::shared_ptr<Impl> bus, std::shared_ptr<HandleState> handle)
        : bus_(std::move(bus)), handle_(std::move(handle)) {}
    ~Claimed() override { bus_->Release(handle_); }

    UsbStatus Control(const SetupPacket& setup, std::span<std::uint8_t> data,
                      std::size_t& transferred) override {
        return bus_->Control(*handle_, setup, data, transferred);
    }
    UsbStatus SubmitBulkIn(std::span<std::uint8_t> buffer, TransferCallback done) override {
        return bus_->Submit(handle_, Pipe::BulkIn, buffer, {}, false, std::move(done));
    }
    UsbStatus SubmitBulkOut(std::span<const std::uint8_t> data, bool zeroLengthPacket,
                            TransferCallback done) override {
        return bus_->Submit(handle_, Pipe::BulkOut, {}, data, zeroLengthPacket, std::move(done));
    }
    UsbStatus SubmitInterruptIn(std::span<std::uint8_t> buffer, TransferCallback done) override {
        return bus_->Submit(handle_, Pipe::Interrupt, buffer, {}, false, std::move(done));
    }
    void CancelAll() override { bus_->CancelAll(*handle_); }

private:
    const std::shared_ptr<Impl> bus_;
    const std::shared_ptr<HandleState> handle_;
};

UsbStatus VirtualBus::Impl::Open(BusDeviceId device, std::uint8_t interfaceNumber,
                                 std::unique_ptr<BusInterface>& claimed) {
    std::lock_guard lock(mutex_);
    const auto entry = devices_.find(device);
    if (entry == devices_.end()) return UsbStatus::NoDevice;
    InterfaceState* state = entry->second->InterfaceLocked(interfaceNumber);
    if (state == nullptr) return UsbStatus::Error;
    if (state->claim) return UsbStatus::Busy;
    state->claim = std::make_shared<HandleState>();
    state->claim->device = device;
    state->claim->interfaceNumber = interfaceNumber;
    claimed = std::make_unique<Claimed>(shared_from_this(), state->claim);
    return UsbStatus::Ok;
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
    if (endpoint == 0) return UsbStatus::Stall;
    // The host clears a halted pipe before it uses it again.
    if (state->Mode(pipe) == EndpointMode::Halted) state->Mode(pipe) = EndpointMode::Normal;

    auto transfer = std::make_shared<Transfer>();
    transfer->seq = nextSeq_++;
    transfer->owner = handle;
    transfer->pipe = pipe;
    transfer->done = std::move(done);
    handle->running.emplace(transfer->seq, transfer);
    switch (pipe) {
        case Pipe::BulkOut:
            RecordLocked(BusEvent::Kind::WriteSubmitted, out.size(), out);
            transfer->sent = out;
            transfer->zeroLengthPacket = zeroLengthPacket;
            if (state->Mode(pipe) == EndpointMode::Nak) {
                NakLocked(*state, transfer);
            } else {
                ScheduleLocked(transfer, LinkTimeLocked(out.size(), connection.latency));
            }
            break;
        case Pipe::BulkIn:
            RecordLocked(BusEvent::Kind::ReadSubmitted, in.size(), {});
            transfer->in = in;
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
    MatchLocked(connection, *state);
    return UsbStatus::Ok;
}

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
        callbackEnded_.wait(lock);
    }
}

void VirtualBus::Impl::Release(const std::shared_ptr<HandleState>& handle) {
    CancelAll(*handle);
    std::lock_guard lock(mutex_);
    handle->released = true;
    const auto device = devices_.find(handle->device);
    if (device == devices_.end()) return;
    if (auto* state = device->second->InterfaceLocked(handle->interfaceNumber);
        state && state->claim == handle) {
        state->claim.reset();
    }
}

VirtualBus::VirtualBus() : impl_(std::make_shared<Impl>()) {}

VirtualBus::~VirtualBus() {
    impl_->RunOnBus([this] {
        impl_->SetListener(nullptr);
        for (BusDeviceId id : impl_->DeviceIds()) impl_->UnplugOnBus(id);
    });
    impl_->Shutdown();
}

BusDeviceId VirtualBus::Plug(std::shared_ptr<VirtualDevice> device,
                             std::chrono::microseconds latency) {
    const BusDeviceId id = impl_->NewId();
    impl_->RunOnBus([&] { impl_->PlugOnBus(device, latency, id); });
    return id;
}

void VirtualBus::Unplug(BusDeviceId id) {
    impl_->RunOnBus([&] { impl_->UnplugOnBus(id); });
}

void VirtualBus::SetLinkRate(std::uint64_t bytesPerSecond) { impl_->SetLinkRate(bytesPerSecond); }

void VirtualBus::SetTimeouts(std::chrono::milliseconds control, std::chrono::milliseconds bulkOut) {
    impl_->SetTimeouts(control, bulkOut);
}

void VirtualBus::Flush() {
    impl_->RunOnBus([] {});
}

void VirtualBus::RecordEvents(bool on) { impl_->RecordEvents(on); }

std::vector<BusEvent> VirtualBus::TakeEvents() { return impl_->TakeEvents(); }

std::chrono::nanoseconds VirtualBus::ThreadCpuTime() {
    timespec cpu{};
    impl_->RunOnBus([&] { clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu); });
    return std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
}

void VirtualBus::Start(BusListener* listener) {
    impl_->RunOnBus([&] { impl_->SetListener(listener); });
}

void VirtualBus::Stop() {
    impl_->RunOnBus([&] { impl_->SetListener(nullptr); });
}

UsbStatus VirtualBus::Open(BusDeviceId device, std::uint8_t interfaceNumber,
                           std::unique_ptr<BusInterface>& claimed) {
    return impl_->Open(device, interfaceNumber, claimed);
}

}  // namespace tamby::driver
