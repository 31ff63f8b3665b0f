#include "driver/libusb_bus.h"

#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/device_profile.h"
#include "driver/driver_trace.h"

namespace tamby::driver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kControlTimeoutMs = static_cast<unsigned>(profile::kControlTimeout.count());
constexpr auto kBulkOutTimeoutMs = static_cast<unsigned>(profile::kBulkOutTimeout.count());
// Cancelling waits this long between looks, and traces when it takes longer
// than a second (the system ends cancelled transfers at once).
constexpr auto kCancelLook = std::chrono::milliseconds(100);
constexpr auto kCancelSlow = std::chrono::seconds(1);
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
        case LIBUSB_ERROR_ACCESS:
            return UsbStatus::AccessDenied;
        default:
            return UsbStatus::Error;
    }
}

// Traces a failed libusb call with libusb's name for the error.
UsbStatus Failed(const char* call, int error) {
    Trace("libusb: %s failed: %s", call, libusb_error_name(error));
    return FromError(error);
}

const char* TransferStatusName(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return "LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_TRANSFER_ERROR:
            return "LIBUSB_TRANSFER_ERROR";
        case LIBUSB_TRANSFER_TIMED_OUT:
            return "LIBUSB_TRANSFER_TIMED_OUT";
        case LIBUSB_TRANSFER_CANCELLED:
            return "LIBUSB_TRANSFER_CANCELLED";
        case LIBUSB_TRANSFER_STALL:
            return "LIBUSB_TRANSFER_STALL";
        case LIBUSB_TRANSFER_NO_DEVICE:
            return "LIBUSB_TRANSFER_NO_DEVICE";
        case LIBUSB_TRANSFER_OVERFLOW:
            return "LIBUSB_TRANSFER_OVERFLOW";
        default:
            return "unknown transfer status";
    }
}

const char* PipeName(std::uint8_t type, std::uint8_t endpoint) {
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) return "interrupt-in";
    return (endpoint & LIBUSB_ENDPOINT_IN) != 0 ? "bulk-in" : "bulk-out";
}

// libusb's own log, into the trace. The level comes from TAMBY_LIBUSB_DEBUG
// (0 none to 4 debug; warnings by default).
// libusb reads errno after it has logged an error (1.0.26 tells a refused
// open, EACCES, from other failures that way): the callback leaves it as it
// found it.
void LIBUSB_CALL OnLibusbLog(libusb_context*, enum libusb_log_level, const char* text) {
    const int savedErrno = errno;
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Trace("libusb log: %s", line.c_str());
    errno = savedErrno;
}

int LogLevel() {
    const char* value = std::getenv("TAMBY_LIBUSB_DEBUG");
    if (value == nullptr || *value == '\0') return LIBUSB_LOG_LEVEL_WARNING;
    return std::clamp(std::atoi(value), 0, static_cast<int>(LIBUSB_LOG_LEVEL_DEBUG));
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
// is not configured), each with the endpoints the device profile chooses.
std::vector<UsbInterface> ReadInterfaces(libusb_device* device) {
    std::vector<UsbInterface> interfaces;
    libusb_config_descriptor* config = nullptr;
    int result = libusb_get_active_config_descriptor(device, &config);
    if (result != LIBUSB_SUCCESS) {
        Failed("libusb_get_active_config_descriptor", result);
        result = libusb_get_config_descriptor(device, 0, &config);
        if (result != LIBUSB_SUCCESS) {
            Failed("libusb_get_config_descriptor", result);
            return interfaces;
        }
    }
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& alternates = config->interface[i];
        std::vector<profile::AlternateSetting> settings;
        for (int a = 0; a < alternates.num_altsetting; ++a) {
            const libusb_interface_descriptor& d = alternates.altsetting[a];
            profile::AlternateSetting setting{d.bInterfaceNumber,
                                              d.bAlternateSetting,
                                              d.bInterfaceClass,
                                              d.bInterfaceSubClass,
                                              d.bInterfaceProtocol,
                                              d.iInterface,
                                              {}};
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& endpoint = d.endpoint[e];
                setting.endpoints.push_back(
                    {endpoint.bEndpointAddress, endpoint.bmAttributes, endpoint.wMaxPacketSize});
            }
            settings.push_back(std::move(setting));
        }
        if (auto chosen = profile::ChooseEndpoints(settings)) {
            interfaces.push_back(*chosen);
        } else if (!settings.empty()) {
            Trace("profile: interface %u has no endpoint in any setting: skipped",
                  settings.front().number);
        }
    }
    libusb_free_config_descriptor(config);
    return interfaces;
}

// Whether this process may open the device's node.
bool MayOpen(libusb_device* device) {
    libusb_device_handle* handle = nullptr;
    const int result = libusb_open(device, &handle);
    if (result == LIBUSB_SUCCESS) {
        libusb_close(handle);
    } else {
        Failed("libusb_open", result);
    }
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
    // Runs `job` on the event thread outside libusb's event handling, where
    // libusb's synchronous calls are allowed.
    void Post(std::function<void()> job);
    bool OnEventThread() const { return std::this_thread::get_id() == thread_.get_id(); }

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
    void RunJobs();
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

    // Calls `tell` with the listener, if there is one, holding no lock.
    template <class Tell>
    void TellListener(Tell tell);

    // The listener is called with no lock held; Stop() waits for the call
    // running on the event thread.
    std::mutex listenerMutex_;  // lock rank 70 (driver/lock_ranks.h)
    std::condition_variable listenerIdle_;
    BusListener* listener_ = nullptr;
    bool listenerCalled_ = false;

    std::mutex mutex_;  // lock rank 34 (driver/lock_ranks.h); guards the members below
    std::map<BusDeviceId, Device> devices_;
    std::set<BusDeviceId> gone_;
    std::set<std::pair<BusDeviceId, std::uint8_t>> claims_;
    std::multimap<BusDeviceId, LibusbInterface*> open_;
    std::deque<std::function<void()>> jobs_;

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
        const int result = libusb_release_interface(handle_, interface_.number);
        if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NO_DEVICE) {
            Failed("libusb_release_interface", result);
        }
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
        if (result < 0) {
            Trace("libusb: control transfer %02x %02x %04x %04x %u failed: %s", setup.bmRequestType,
                  setup.bRequest, setup.wValue, setup.wIndex, length, libusb_error_name(result));
            return FromError(result);
        }
        transferred = static_cast<std::size_t>(result);
        return UsbStatus::Ok;
    }

    UsbStatus SubmitBulkIn(std::span<std::uint8_t> buffer, TransferCallback done) override {
        return Submit(LIBUSB_TRANSFER_TYPE_BULK, interface_.bulkIn, buffer.data(), buffer.size(),
                      false, 0, std::move(done));
    }

    UsbStatus SubmitBulkOut(std::span<const std::uint8_t> data, bool zeroLengthPacket,
                            TransferCallback done) override {
        // libusb only reads an outgoing buffer.
        return Submit(LIBUSB_TRANSFER_TYPE_BULK, interface_.bulkOut,
                      const_cast<std::uint8_t*>(data.data()), data.size(), zeroLengthPacket,
                      kBulkOutTimeoutMs, std::move(done));
    }

    UsbStatus SubmitInterruptIn(std::span<std::uint8_t> buffer, TransferCallback done) override {
        return Submit(LIBUSB_TRANSFER_TYPE_INTERRUPT, interface_.interruptIn, buffer.data(),
                      buffer.size(), false, 0, std::move(done));
    }

    void CancelAll() override {
        // Called from a transfer callback it would wait for itself.
        assert(!bus_->OnEventThread());
        std::unique_lock lock(mutex_);
        const auto start = Clock::now();
        bool traced = false;
        // A callback may start a new transfer while we wait: it is cancelled
        // on the next round.
        while (!pending_.empty()) {
            CancelLocked();
            cv_.wait_for(lock, kCancelLook);
            if (!traced && !pending_.empty() && Clock::now() - start > kCancelSlow) {
                Trace("libusb: %zu cancelled transfer(s) of interface %u not finished after 1 s",
                      pending_.size(), interface_.number);
                traced = true;
            }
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
        bool submitted = false;  // false while it waits for a halt to be cleared
        bool cancelRequested = false;

        ~Pending() { libusb_free_transfer(transfer); }
    };

    UsbStatus Submit(std::uint8_t type, std::uint8_t endpoint, std::uint8_t* buffer,
                     std::size_t size, bool zeroLengthPacket, unsigned timeoutMs,
                     TransferCallback done) {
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
        t->timeout = timeoutMs;
        t->buffer = buffer;
        t->length = static_cast<int>(size);
        t->callback = &LibusbInterface::OnDone;
        t->user_data = pending.get();
        if (zeroLengthPacket) t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;

        Pending* waiting = nullptr;
        {
            // Held until the record is listed, so the callback always finds it.
            std::lock_guard lock(mutex_);
            if (halted_.contains(endpoint)) {
                // The pipe stalled: its halt is cleared on the event thread
                // first. The record is listed, so CancelAll waits for the job.
                waiting = pending.get();
            } else {
                const int result = libusb_submit_transfer(t);
                if (result != LIBUSB_SUCCESS) return Failed("libusb_submit_transfer", result);
                pending->submitted = true;
            }
            pending_.push_back(std::move(pending));
        }
        // Posted unlocked: the bus takes its own lock, which ranks below ours.
        if (waiting != nullptr) bus_->Post([this, waiting] { ClearHaltAndSubmit(waiting); });
        return UsbStatus::Ok;
    }

    // On the event thread, outside event handling. The record is listed, so
    // CancelAll waits for it and `this` is alive.
    void ClearHaltAndSubmit(Pending* pending) {
        const std::uint8_t endpoint = pending->transfer->endpoint;
        bool halted;
        {
            std::lock_guard lock(mutex_);
            halted = halted_.erase(endpoint) > 0;
        }
        // Not under the lock: libusb handles events meanwhile, and callbacks
        // take it.
        int result = LIBUSB_SUCCESS;
        if (halted) {
            result = libusb_clear_halt(handle_, endpoint);
            if (result == LIBUSB_SUCCESS) {
                Trace("libusb: halt of endpoint 0x%02x cleared", endpoint);
            } else {
                Failed("libusb_clear_halt", result);
            }
        }
        bool cancelled;
        {
            std::lock_guard lock(mutex_);
            cancelled = pending->cancelRequested;
            if (!cancelled && result == LIBUSB_SUCCESS) {
                result = libusb_submit_transfer(pending->transfer);
                if (result == LIBUSB_SUCCESS) {
                    pending->submitted = true;
                    return;
                }
                Failed("libusb_submit_transfer", result);
            }
        }
        UsbStatus status = FromError(result);
        if (cancelled) status = bus_->IsGone(device_) ? UsbStatus::NoDevice : UsbStatus::Cancelled;
        Finish(pending, status, 0);
    }

    void CancelLocked() {
        for (const auto& pending : pending_) {
            if (pending->cancelRequested) continue;
            pending->cancelRequested = true;
            if (!pending->submitted) continue;  // its job finishes it
            const int result = libusb_cancel_transfer(pending->transfer);
            if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_FOUND) {
                Failed("libusb_cancel_transfer", result);
            }
        }
    }

    static void LIBUSB_CALL OnDone(libusb_transfer* transfer) {
        auto* pending = static_cast<Pending*>(transfer->user_data);
        LibusbInterface& self = *pending->owner;
        UsbStatus status = FromTransferStatus(transfer->status);
        if (status != UsbStatus::Ok && self.bus_->IsGone(self.device_)) {
            status = UsbStatus::NoDevice;
        }
        if (status != UsbStatus::Ok && status != UsbStatus::Cancelled &&
            status != UsbStatus::NoDevice) {
            Trace("libusb: %s transfer on endpoint 0x%02x (%d of %d bytes) ended with %s",
                  PipeName(transfer->type, transfer->endpoint), transfer->endpoint,
                  transfer->actual_length, transfer->length, TransferStatusName(transfer->status));
        }
        if (status == UsbStatus::Stall) {
            std::lock_guard lock(self.mutex_);
            self.halted_.insert(transfer->endpoint);
        }
        self.Finish(pending, status,
                    static_cast<std::size_t>(std::max(transfer->actual_length, 0)));
    }

    void Finish(Pending* pending, UsbStatus status, std::size_t bytes) {
        pending->done(status, bytes);
        std::lock_guard lock(mutex_);
        std::erase_if(pending_, [&](const auto& p) { return p.get() == pending; });
        cv_.notify_all();
    }

    const std::shared_ptr<LibusbBus::Impl> bus_;
    const BusDeviceId device_;
    const UsbInterface interface_;
    libusb_device_handle* const handle_;

    std::mutex mutex_;  // lock rank 40 (driver/lock_ranks.h)
    std::condition_variable cv_;
    std::list<std::unique_ptr<Pending>> pending_;
    std::set<std::uint8_t> halted_;  // endpoints that stalled, until cleared
};

}  // namespace

LibusbBus::Impl::~Impl() {
    running_ = false;
    if (thread_.joinable()) {
        // The last reference may not go on the event thread: it would have
        // to wait for itself.
        assert(!OnEventThread());
        libusb_interrupt_event_handler(context_);
        thread_.join();
    }
    if (hotplug_) libusb_hotplug_deregister_callback(context_, hotplugHandle_);
    for (auto& [id, device] : devices_) libusb_unref_device(device.device);
    libusb_exit(context_);
}

void LibusbBus::Impl::Begin() {
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        const int result = libusb_hotplug_register_callback(
            context_,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), vendorId_, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, &Impl::OnHotplug, this, &hotplugHandle_);
        hotplug_ = result == LIBUSB_SUCCESS;
        if (!hotplug_) Failed("libusb_hotplug_register_callback", result);
    }
    Trace("libusb: watching for devices of vendor %04x (%s)", vendorId_,
          hotplug_ ? "hotplug" : "a rescan every second");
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
    std::unique_lock lock(listenerMutex_);
    listener_ = nullptr;
    // From a listener call itself it would wait for itself.
    if (!OnEventThread()) listenerIdle_.wait(lock, [this] { return !listenerCalled_; });
}

template <class Tell>
void LibusbBus::Impl::TellListener(Tell tell) {
    BusListener* listener;
    {
        std::lock_guard lock(listenerMutex_);
        if (listener_ == nullptr) return;
        listener = listener_;
        listenerCalled_ = true;
    }
    tell(*listener);
    {
        std::lock_guard lock(listenerMutex_);
        listenerCalled_ = false;
    }
    listenerIdle_.notify_all();
}

void LibusbBus::Impl::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    libusb_interrupt_event_handler(context_);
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
        RunJobs();
        const bool all = announceAll_.exchange(false);
        const bool poll = !hotplug_ && Clock::now() >= nextPoll;
        if (rescan_.exchange(false) || all || poll) {
            Rescan(all);
            if (poll) nextPoll = Clock::now() + kPollInterval;
        }
        ReportDepartures();
        timeval wait{0, 100 * 1000};
        const int result = libusb_handle_events_timeout_completed(context_, &wait, nullptr);
        if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_INTERRUPTED) {
            Failed("libusb_handle_events_timeout_completed", result);
        }
    }
    RunJobs();  // each finishes its transfer, so no one waits for it in vain
}

void LibusbBus::Impl::RunJobs() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex_);
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void LibusbBus::Impl::Rescan(bool announceAll) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    if (count < 0) {
        Failed("libusb_get_device_list", static_cast<int>(count));
        return;
    }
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
            if (known) continue;
            libusb_device_descriptor descriptor{};
            const int result = libusb_get_device_descriptor(device, &descriptor);
            if (result != LIBUSB_SUCCESS) {
                Failed("libusb_get_device_descriptor", result);
                continue;
            }
            if (descriptor.idVendor != vendorId_) continue;
            const BusDeviceId id = nextDeviceId++;
            Trace("libusb: device %04x:%04x at bus %u address %u", descriptor.idVendor,
                  descriptor.idProduct, libusb_get_bus_number(device),
                  libusb_get_device_address(device));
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
    if (arrived.empty()) return;
    TellListener([&](BusListener& listener) {
        for (const auto& [device, info] : arrived) {
            listener.OnDeviceArrived(info);
            if (!MayOpen(device)) listener.OnDeviceInaccessible(info);
        }
    });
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
    TellListener([&](BusListener& listener) {
        for (BusDeviceId id : due) listener.OnDeviceLeft(id);
    });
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
        return Failed("libusb_open", result);
    }
    // A kernel driver bound to the interface lets go while we hold it.
    result = libusb_set_auto_detach_kernel_driver(handle, 1);
    if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_SUPPORTED) {
        Failed("libusb_set_auto_detach_kernel_driver", result);
    }
    result = libusb_claim_interface(handle, interfaceNumber);
    if (result == LIBUSB_SUCCESS && interface.alternateSetting != 0) {
        result =
            libusb_set_interface_alt_setting(handle, interfaceNumber, interface.alternateSetting);
        if (result != LIBUSB_SUCCESS) {
            const UsbStatus status = Failed("libusb_set_interface_alt_setting", result);
            libusb_release_interface(handle, interfaceNumber);
            libusb_close(handle);
            unclaim();
            return status;
        }
    } else if (result != LIBUSB_SUCCESS) {
        const UsbStatus status = Failed("libusb_claim_interface", result);
        libusb_close(handle);
        unclaim();
        return status;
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

std::shared_ptr<LibusbBus> LibusbBus::Create(std::uint16_t vendorId, std::string* whyNot) {
    const int level = LogLevel();
    // Set before the context exists, so that what libusb says while it
    // starts is traced too.
    libusb_set_log_cb(nullptr, &OnLibusbLog, LIBUSB_LOG_CB_GLOBAL);
    libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, level);
    libusb_context* context = nullptr;
    const int result = libusb_init(&context);
    if (result != LIBUSB_SUCCESS) {
        Failed("libusb_init", result);
        if (whyNot != nullptr) *whyNot = std::string("libusb_init: ") + libusb_error_name(result);
        return nullptr;
    }
    libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, level);
    const libusb_version* version = libusb_get_version();
    Trace("libusb: %u.%u.%u started, log level %d (TAMBY_LIBUSB_DEBUG)", version->major,
          version->minor, version->micro, level);
    auto impl = std::make_shared<Impl>(context, vendorId);
    impl->Begin();
    return std::shared_ptr<LibusbBus>(new LibusbBus(std::move(impl)));
}

std::string UsbSubsystemMissing(const std::string& sysfs) {
    const std::string bus = sysfs + "/bus/usb";
    if (access(bus.c_str(), F_OK) == 0) return {};
    const std::string reason = "the running kernel has no USB subsystem: " + bus + " is missing";
    Trace("libusb: %s", reason.c_str());
    return reason;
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
