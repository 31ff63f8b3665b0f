// The virtual bus's public face and its device connections. Contract: a
// device is plugged and unplugged on the bus thread, which tells the model
// and the listener with the bus's lock released; when Unplug returns, the
// device's transfers have finished with NoDevice. An interface has at most
// one claim; releasing it cancels its transfers first.
#include "driver/virtual_bus.h"

#include "driver/virtual_bus_impl.h"

namespace tamby::driver {

// Only queues the work, so the device is still plugged when this returns. The tasks copy id, model
// and latency because the connection may be gone when they run, and they take mutex_ themselves. A
// device that rejoins does so under a new id.
void VirtualBus::Impl::Connection::Disconnect(
    std::optional<std::chrono::milliseconds> rejoinAfter) {
    std::lock_guard lock(bus.mutex_);
    bus.PostLocked(Clock::now(), [&bus = bus, id = id] { bus.UnplugOnBus(id); });
    if (rejoinAfter) {
        bus.PostLocked(Clock::now() + *rejoinAfter, [&bus = bus, model = model, latency = latency] {
            bus.PlugOnBus(model, latency, bus.NewId());
        });
    }
}

// Takes mutex_, so it must not be called with the lock held.
BusDeviceId VirtualBus::Impl::NewId() {
    std::lock_guard lock(mutex_);
    return nextId_++;
}

void VirtualBus::Impl::PlugOnBus(const std::shared_ptr<VirtualDevice>& model,
                                 std::chrono::microseconds latency, BusDeviceId id) {
    auto connection = std::make_shared<Connection>(*this, id, model, latency);
    connection->info.id = id;
    // One bus; addresses handed out in turn, as a hub does.
    connection->info.busNumber = 1;
    // Stays within 1 to 127: id 127 gets address 127 and id 128 gets 1 again. The id, not the
    // address, tells devices apart.
    connection->info.address = static_cast<std::uint8_t>(1 + (id - 1) % 127);
    connection->info.descriptor = model->DeviceDescriptor();
    connection->info.interfaces = model->Interfaces();
    connection->info.configuration = model->ConfigurationBytes();
    for (const UsbInterface& descriptor : connection->info.interfaces) {
        // Keyed by interface number, which is how Open looks them up.
        connection->interfaces[descriptor.number].descriptor = descriptor;
    }
    BusListener* listener;
    {
        std::lock_guard lock(mutex_);
        // Entered before the model and the listener are told, so the listener can open the device
        // from its callback.
        devices_[id] = connection;
        listener = listener_;
    }
    model->OnConnected(*connection);
    if (listener) listener->OnDeviceArrived(connection->info);
}

// Takes the device out under the lock, then reports with the lock released: transfers first, then
// the model, then the listener. An unknown id, such as one already unplugged, changes nothing.
void VirtualBus::Impl::UnplugOnBus(BusDeviceId id) {
    std::vector<std::shared_ptr<Transfer>> ended;
    std::shared_ptr<Connection> connection;
    BusListener* listener;
    {
        std::lock_guard lock(mutex_);
        const auto entry = devices_.find(id);
        if (entry == devices_.end()) return;
        // Keeps the connection alive for the steps after its entry is erased.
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

// A new listener is also told of the devices already present. Their infos are copied under the
// lock and reported after it, so the listener may call back into the bus. Null only detaches the
// old listener.
void VirtualBus::Impl::SetListener(BusListener* listener) {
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

std::vector<BusDeviceId> VirtualBus::Impl::DeviceIds() {
    std::lock_guard lock(mutex_);
    std::vector<BusDeviceId> ids;
    for (const auto& [id, connection] : devices_) ids.push_back(id);
    return ids;
}

// The caller's hold on a claimed interface: destroying it gives the claim back. Its shared_ptr
// keeps the Impl alive even if the VirtualBus goes first.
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

// NoDevice means an unknown id, Error an interface number the device lacks, Busy an existing
// claim. `claimed` is set only on Ok.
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
    // The handle is shared with the interface state, which lets Release recognise its own claim.
    claimed = std::make_unique<Claimed>(shared_from_this(), state->claim);
    return UsbStatus::Ok;
}

// Cancels before taking mutex_. The handle is marked released even when the device has already
// left; the claim is cleared only if it is still this handle's.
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
    // The listener is detached first, so it hears nothing of these departures. DeviceIds returns a
    // copy, which matters because UnplugOnBus erases from devices_ during the loop.
    impl_->RunOnBus([this] {
        impl_->SetListener(nullptr);
        for (BusDeviceId id : impl_->DeviceIds()) impl_->UnplugOnBus(id);
    });
    impl_->Shutdown();
}

BusDeviceId VirtualBus::Plug(std::shared_ptr<VirtualDevice> device,
                             std::chrono::microseconds latency) {
    const BusDeviceId id = impl_->NewId();
    // The lambda captures by reference, so it depends on RunOnBus returning only after the task
    // has run; the device is then already reported.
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

// The empty task makes the caller wait until the bus thread has reached it.
void VirtualBus::Flush() {
    impl_->RunOnBus([] {});
}

// Runs on the bus thread, so devices already plugged are reported there before Start returns.
void VirtualBus::Start(BusListener* listener) {
    impl_->RunOnBus([&] { impl_->SetListener(listener); });
}

// Listener calls are made on the bus thread, so none is still running once this task is done.
// Devices stay plugged and a later Start reports them again.
void VirtualBus::Stop() {
    impl_->RunOnBus([&] { impl_->SetListener(nullptr); });
}

UsbStatus VirtualBus::Open(BusDeviceId device, std::uint8_t interfaceNumber,
                           std::unique_ptr<BusInterface>& claimed) {
    return impl_->Open(device, interfaceNumber, claimed);
}

}  // namespace tamby::driver
