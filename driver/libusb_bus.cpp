#include "driver/libusb_bus.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace tamby::driver {
namespace {

using Clock = std::chrono::steady_clock;

// A control request that the device does not finish in this time fails.
constexpr unsigned kControlTimeoutMs = 5000;
// How long a departing device's transfers get to finish before the departure
// is reported anyway.
constexpr auto kDepartureGrace = std::chrono::seconds(2);
// Without hotplug support the device list is compared this often.
constexpr auto kPollInterval = std::chrono::seconds(1);

UsbStatus FromError(int error) {
    switch (error) {
        case LIBUSB_SUCCESS:
            return UsbStatus::Ok;
        case LIBUSB_ERROR_PIPE:
            return UsbStatus::Stall;
        case LIBUSB_ERROR_NO_DEVICE:
            return UsbStatus::NoDevice;
        case LIBUSB_ERROR_BUSY:
            return UsbStatus::Busy;
        case LIBUSB_ERROR_TIMEOUT:
            return UsbStatus::Timeout;
        case LIBUSB_ERROR_OVERFLOW:
            return UsbStatus::Overflow;
        default:
            return UsbStatus::Error;
    }
}

UsbStatus FromTransferStatus(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return UsbStatus::Ok;
        case LIBUSB_TRANSFER_CANCELLED:
            return UsbStatus::Cancelled;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return UsbStatus::NoDevice;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return UsbStatus::Timeout;
        case LIBUSB_TRANSFER_STALL:
            return UsbStatus::Stall;
        case LIBUSB_TRANSFER_OVERFLOW:
            return UsbStatus::Overflow;
        default:
            return UsbStatus::Error;
    }
}

UsbDeviceDescriptor ToDescriptor(const libusb_device_descriptor& d) {
    UsbDeviceDescriptor out;
    out.bcdUSB = d.bcdUSB;
    out.bDeviceClass = d.bDeviceClass;
    out.bDeviceSubClass = d.bDeviceSubClass;
    out.bDeviceProtocol = d.bDeviceProtocol;
    out.bMaxPacketSize0 = d.bMaxPacketSize0;
    out.idVendor = d.idVendor;
    out.idProduct = d.idProduct;
    out.bcdDevice = d.bcdDevice;
    out.iManufacturer = d.iManufacturer;
    out.iProduct = d.iProduct;
    out.iSerialNumber = d.iSerialNumber;
    out.bNumConfigurations = d.bNumConfigurations;
    return out;
}

// The interfaces of the active configuration (the first one when the device
// is not configured), each with its first bulk-in, bulk-out and interrupt-in
// endpoint.
std::vector<UsbInterface> ReadInterfaces(libusb_device* device) {
    std::vector<UsbInterface> interfaces;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
        libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS) {
        return interfaces;
    }
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& alternates = config->interface[i];
        if (alternates.num_altsetting < 1) continue;
        const libusb_interface_descriptor& d = alternates.altsetting[0];
        UsbInterface out;
        out.number = d.bInterfaceNumber;
        out.interfaceClass = d.bInterfaceClass;
        out.interfaceSubClass = d.bInterfaceSubClass;
        out.interfaceProtocol = d.bInterfaceProtocol;
        out.stringIndex = d.iInterface;
        out.bulkIn = out.bulkOut = out.interruptIn = 0;
        for (int e = 0; e < d.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = d.endpoint[e];
            const auto type = endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK;
            const bool in = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
            if (type == LIBUSB_TRANSFER_TYPE_BULK && in && out.bulkIn == 0) {
                out.bulkIn = endpoint.bEndpointAddress;
                out.bulkPacketSize = endpoint.wMaxPacketSize;
            } else if (type == LIBUSB_TRANSFER_TYPE_BULK && !in && out.bulkOut == 0) {
                out.bulkOut = endpoint.bEndpointAddress;
            } else if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && in && out.interruptIn == 0) {
                out.interruptIn = endpoint.bEndpointAddress;
                out.interruptPacketSize = endpoint.wMaxPacketSize;
            }
        }
        interfaces.push_back(out);
    }
    libusb_free_config_descriptor(config);
    return interfaces;
}

// Whether this process may open the device's node.
bool MayOpen(libusb_device* device) {
    libusb_device_handle* handle = nullptr;
    const int result = libusb_open(device, &handle);
    if (result == LIBUSB_SUCCESS) libusb_close(handle);
    return result != LIBUSB_ERROR_ACCESS;
}

std::atomic<BusDeviceId> nextDeviceId{1};

class LibusbInterface;

}  // namespace

class LibusbBus::Impl : public std::enable_shared_from_this<LibusbBus::Impl> {
public:
    Impl(libusb_context* context, std::uint16_t vendorId)
        : context_(context), vendorId_(vendorId) {}
    ~Impl();

    void Begin();
    void Start(BusListener* listener);
    void Stop();
    UsbStatus Open(BusDeviceId device, std::uint8_t interfaceNumber,
                   std::unique_ptr<BusInterface>& claimed);

    bool IsGone(BusDeviceId device);
    void Forget(LibusbInterface* interface, BusDeviceId device, std::uint8_t interfaceNumber);

private:
    struct Device {
        libusb_device* device = nullptr;  // referenced while listed
        BusDeviceInfo info;
    };
    struct Departure {
        BusDeviceId id;
        Clock::time_point deadline;
    };

    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event,
                                     void* self);
    void Run();
    void Rescan(bool announceAll);
    void CancelTransfersOf(BusDeviceId device);
    bool HasTransfers(BusDeviceId device);
    void ReportDepartures();

    libusb_context* const context_;
    const std::uint16_t vendorId_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> rescan_{true};
    std::atomic<bool> announceAll_{false};
    bool hotplug_ = false;
    libusb_hotplug_callback_handle hotplugHandle_{};

    // Listener calls are made holding this lock, so that Stop() can wait for
    // the one running.
    std::mutex listenerMutex_;
    BusListener* listener_ = nullptr;

    std::mutex mutex_;  // guards the members below
    std::map<BusDeviceId, Device> devices_;
    std::set<BusDeviceId> gone_;
    std::set<std::pair<BusDeviceId, std::uint8_t>> claims_;
    std::multimap<BusDeviceId, LibusbInterface*> open_;

    std::vector<Departure> departures_;  // event thread only
};

namespace {

// A claimed interface with its own handle on the device. Transfers finish
// on the bus's event thread.
class LibusbInterface : public BusInterface {
public:
    LibusbInterface(std::shared_ptr<LibusbBus::Impl> bus, BusDeviceId device,
                    const UsbInterface& interface, libusb_device_handle* handle)
        : bus_(std::move(bus)), device_(device), interface_(interface), handle_(handle) {}

    ~LibusbInterface() override {
        CancelAll();
        libusb_release_interface(handle_, interface_.number);
        libusb_close(handle_);
        bus_->Forget(this, device_, interface_.number);
    }

    UsbStatus Control(const SetupPacket& setup, std::span<std::uint8_t> data,
                      std::size_t& transferred) override {
        transferred = 0;
        if (bus_->IsGone(device_)) return UsbStatus::NoDevice;
        const auto length =
            static_cast<std::uint16_t>(std::min<std::size_t>(setup.wLength, data.size()));
        const int result =
            libusb_control_transfer(handle_, setup.bmRequestType, setup.bRequest, setup.wValue,
                                    setup.wIndex, data.data(), length, kControlTimeoutMs);
        if (result < 0) return FromError(result);
        transferred = static_cast<std::size_t>(result);
        return UsbStatus::Ok;
    }

    UsbStatus SubmitBulkIn(std::span<std::uint8_t> buffer, TransferCallback done) override {
        return Submit(LIBUSB_TRANSFER_TYPE_BULK, interface_.bulkIn, buffer.data(), buffer.size(),
                      false, std::move(done));
    }

    UsbStatus SubmitBulkOut(std::span<const std::uint8_t> data, bool zeroLengthPacket,
                            TransferCallback done) override {
        // libusb only reads an outgoing buffer.
        return Submit(LIBUSB_TRANSFER_TYPE_BULK, interface_.bulkOut,
                      const_cast<std::uint8_t*>(data.data()), data.size(), zeroLengthPacket,
                      std::move(done));
    }

    UsbStatus SubmitInterruptIn(std::span<std::uint8_t> buffer, TransferCallback done) override {
        return Submit(LIBUSB_TRANSFER_TYPE_INTERRUPT, interface_.interruptIn, buffer.data(),
                      buffer.size(), false, std::move(done));
    }

    void CancelAll() override {
        std::unique_lock lock(mutex_);
        // A callback may start a new transfer while we wait: it is cancelled
        // on the next round.
        while (!pending_.empty()) {
            CancelLocked();
            cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

    // From the event thread when the device has left: the transfers finish
    // with NoDevice.
    void CancelForDeparture() {
        std::lock_guard lock(mutex_);
        CancelLocked();
    }

    bool HasTransfers() {
        std::lock_guard lock(mutex_);
        return !pending_.empty();
    }

private:
    struct Pending {
        LibusbInterface* owner = nullptr;
        libusb_transfer* transfer = nullptr;
        TransferCallback done;
        bool cancelRequested = false;

        ~Pending() { libusb_free_transfer(transfer); }
    };

    UsbStatus Submit(std::uint8_t type, std::uint8_t endpoint, std::uint8_t* buffer,
                     std::size_t size, bool zeroLengthPacket, TransferCallback done) {
        if (endpoint == 0 || size > static_cast<std::size_t>(INT32_MAX)) return UsbStatus::Error;
        if (bus_->IsGone(device_)) return UsbStatus::NoDevice;
        auto pending = std::make_unique<Pending>();
        pending->owner = this;
        pending->transfer = libusb_alloc_transfer(0);
        if (pending->transfer == nullptr) return UsbStatus::Error;
        pending->done = std::move(done);
        libusb_transfer* t = pending->transfer;
        t->dev_handle = handle_;
        t->endpoint = endpoint;
        t->type = type;
        t->timeout = 0;
        t->buffer = buffer;
        t->length = static_cast<int>(size);
        t->callback = &LibusbInterface::OnDone;
        t->user_data = pending.get();
        if (zeroLengthPacket) t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;

        // Held until the record is listed, so the callback always finds it.
        std::lock_guard lock(mutex_);
        const int result = libusb_submit_transfer(t);
        if (result != LIBUSB_SUCCESS) return FromError(result);
        pending_.push_back(std::move(pending));
        return UsbStatus::Ok;
    }

    void CancelLocked() {
        for (const auto& pending : pending_) {
            if (pending->cancelRequested) continue;
            pending->cancelRequested = true;
            libusb_cancel_transfer(pending->transfer);
        }
    }

    static void LIBUSB_CALL OnDone(libusb_transfer* transfer) {
        auto* pending = static_cast<Pending*>(transfer->user_data);
        LibusbInterface& self = *pending->owner;
        UsbStatus status = FromTransferStatus(transfer->status);
        if (status != UsbStatus::Ok && self.bus_->IsGone(self.device_)) {
            status = UsbStatus::NoDevice;
        }
        const auto bytes = static_cast<std::size_t>(std::max(transfer->actual_length, 0));
        pending->done(status, bytes);

        std::lock_guard lock(self.mutex_);
        std::erase_if(self.pending_, [&](const auto& p) { return p.get() == pending; });
        self.cv_.notify_all();
    }

    const std::shared_ptr<LibusbBus::Impl> bus_;
    const BusDeviceId device_;
    const UsbInterface interface_;
    libusb_device_handle* const handle_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::list<std::unique_ptr<Pending>> pending_;
};

}  // namespace

LibusbBus::Impl::~Impl() {
    running_ = false;
    if (thread_.joinable()) {
        libusb_interrupt_event_handler(context_);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // the last reference went on the event thread
            return;
        }
        thread_.join();
    }
    if (hotplug_) libusb_hotplug_deregister_callback(context_, hotplugHandle_);
    for (auto& [id, device] : devices_) libusb_unref_device(device.device);
    libusb_exit(context_);
}

void LibusbBus::Impl::Begin() {
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        hotplug_ = libusb_hotplug_register_callback(
                       context_,
                       static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                         LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                       static_cast<libusb_hotplug_flag>(0), vendorId_, LIBUSB_HOTPLUG_MATCH_ANY,
                       LIBUSB_HOTPLUG_MATCH_ANY, &Impl::OnHotplug, this,
                       &hotplugHandle_) == LIBUSB_SUCCESS;
    }
    running_ = true;
    thread_ = std::thread([this] { Run(); });
}

void LibusbBus::Impl::Start(BusListener* listener) {
    {
        std::lock_guard lock(listenerMutex_);
        listener_ = listener;
    }
    announceAll_ = true;
    libusb_interrupt_event_handler(context_);
}

void LibusbBus::Impl::Stop() {
    std::lock_guard lock(listenerMutex_);
    listener_ = nullptr;
}

// On the event thread, while libusb handles events: only note it, the list is
// read outside the callback.
int LIBUSB_CALL LibusbBus::Impl::OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event,
                                           void* self) {
    static_cast<Impl*>(self)->rescan_ = true;
    return 0;
}

void LibusbBus::Impl::Run() {
    auto nextPoll = Clock::now();
    while (running_) {
        const bool all = announceAll_.exchange(false);
        const bool poll = !hotplug_ && Clock::now() >= nextPoll;
        if (rescan_.exchange(false) || all || poll) {
            Rescan(all);
            if (poll) nextPoll = Clock::now() + kPollInterval;
        }
        ReportDepartures();
        timeval wait{0, 100 * 1000};
        libusb_handle_events_timeout_completed(context_, &wait, nullptr);
    }
}

void LibusbBus::Impl::Rescan(bool announceAll) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) return;
    const std::span<libusb_device*> present(list, static_cast<std::size_t>(count));

    std::vector<std::pair<libusb_device*, BusDeviceInfo>> arrived;
    std::vector<BusDeviceId> left;
    {
        std::lock_guard lock(mutex_);
        for (auto it = devices_.begin(); it != devices_.end();) {
            if (std::find(present.begin(), present.end(), it->second.device) != present.end()) {
                ++it;
                continue;
            }
            left.push_back(it->first);
            gone_.insert(it->first);
            libusb_unref_device(it->second.device);
            it = devices_.erase(it);
        }
        std::vector<BusDeviceId> added;
        for (libusb_device* device : present) {
            const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) {
                return d.second.device == device;
            });
            libusb_device_descriptor descriptor{};
            if (known || libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
                descriptor.idVendor != vendorId_) {
                continue;
            }
            const BusDeviceId id = nextDeviceId++;
            devices_[id] = {libusb_ref_device(device),
                            {id, ToDescriptor(descriptor), ReadInterfaces(device)}};
            added.push_back(id);
        }
        // Only this thread drops the table's references, so the devices stay
        // valid for the probe below.
        for (const auto& [id, entry] : devices_) {
            if (announceAll || std::find(added.begin(), added.end(), id) != added.end()) {
                arrived.emplace_back(entry.device, entry.info);
            }
        }
    }
    libusb_free_device_list(list, 1);

    for (BusDeviceId id : left) {
        CancelTransfersOf(id);
        departures_.push_back({id, Clock::now() + kDepartureGrace});
    }
    std::lock_guard lock(listenerMutex_);
    if (listener_ == nullptr) return;
    for (const auto& [device, info] : arrived) {
        listener_->OnDeviceArrived(info);
        if (!MayOpen(device)) listener_->OnDeviceInaccessible(info);
    }
}

void LibusbBus::Impl::CancelTransfersOf(BusDeviceId device) {
    std::lock_guard lock(mutex_);
    const auto [first, last] = open_.equal_range(device);
    for (auto it = first; it != last; ++it) it->second->CancelForDeparture();
}

bool LibusbBus::Impl::HasTransfers(BusDeviceId device) {
    std::lock_guard lock(mutex_);
    const auto [first, last] = open_.equal_range(device);
    return std::any_of(first, last, [](const auto& entry) { return entry.second->HasTransfers(); });
}

// A departure is reported once the device's transfers have finished (with
// NoDevice), or after a grace period.
void LibusbBus::Impl::ReportDepartures() {
    const auto now = Clock::now();
    std::vector<BusDeviceId> due;
    std::erase_if(departures_, [&](const Departure& d) {
        if (HasTransfers(d.id) && now < d.deadline) return false;
        due.push_back(d.id);
        return true;
    });
    if (due.empty()) return;
    std::lock_guard lock(listenerMutex_);
    if (listener_ == nullptr) return;
    for (BusDeviceId id : due) listener_->OnDeviceLeft(id);
}

bool LibusbBus::Impl::IsGone(BusDeviceId device) {
    std::lock_guard lock(mutex_);
    return gone_.contains(device);
}

UsbStatus LibusbBus::Impl::Open(BusDeviceId device, std::uint8_t interfaceNumber,
                                std::unique_ptr<BusInterface>& claimed) {
    libusb_device* usbDevice = nullptr;
    UsbInterface interface;
    {
        std::lock_guard lock(mutex_);
        const auto entry = devices_.find(device);
        if (entry == devices_.end()) return UsbStatus::NoDevice;
        const auto& interfaces = entry->second.info.interfaces;
        const auto found = std::find_if(interfaces.begin(), interfaces.end(),
                                        [&](const auto& i) { return i.number == interfaceNumber; });
        if (found == interfaces.end()) return UsbStatus::Error;
        // Exclusive within the process too: the system only refuses a
        // second claim from another process.
        if (!claims_.insert({device, interfaceNumber}).second) return UsbStatus::Busy;
        interface = *found;
        usbDevice = libusb_ref_device(entry->second.device);
    }
    const auto unclaim = [&] {
        std::lock_guard lock(mutex_);
        claims_.erase({device, interfaceNumber});
    };

    libusb_device_handle* handle = nullptr;
    int result = libusb_open(usbDevice, &handle);
    libusb_unref_device(usbDevice);
    if (result != LIBUSB_SUCCESS) {
        unclaim();
        // Not Busy: a device this user may not open is not held by anyone.
        return result == LIBUSB_ERROR_ACCESS ? UsbStatus::Error : FromError(result);
    }
    // A kernel driver bound to the interface lets go while we hold it.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    result = libusb_claim_interface(handle, interfaceNumber);
    if (result != LIBUSB_SUCCESS) {
        libusb_close(handle);
        unclaim();
        return FromError(result);
    }
    auto opened = std::make_unique<LibusbInterface>(shared_from_this(), device, interface, handle);
    {
        std::lock_guard lock(mutex_);
        open_.emplace(device, opened.get());
    }
    claimed = std::move(opened);
    return UsbStatus::Ok;
}

void LibusbBus::Impl::Forget(LibusbInterface* interface, BusDeviceId device,
                             std::uint8_t interfaceNumber) {
    std::lock_guard lock(mutex_);
    std::erase_if(open_, [&](const auto& entry) { return entry.second == interface; });
    claims_.erase({device, interfaceNumber});
}

std::shared_ptr<LibusbBus> LibusbBus::Create(std::uint16_t vendorId) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != LIBUSB_SUCCESS) return nullptr;
    auto impl = std::make_shared<Impl>(context, vendorId);
    impl->Begin();
    return std::shared_ptr<LibusbBus>(new LibusbBus(std::move(impl)));
}

LibusbBus::LibusbBus(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LibusbBus::~LibusbBus() { impl_->Stop(); }

void LibusbBus::Start(BusListener* listener) { impl_->Start(listener); }

void LibusbBus::Stop() { impl_->Stop(); }

UsbStatus LibusbBus::Open(BusDeviceId device, std::uint8_t interfaceNumber,
                          std::unique_ptr<BusInterface>& claimed) {
    return impl_->Open(device, interfaceNumber, claimed);
}

}  // namespace tamby::driver
