// The context of the libusb backend and its event thread. Contract: one
// thread handles libusb's events and, between rounds, runs the jobs posted
// to it, rescans the devices after a hotplug event (or every second where
// the system has none) and tells the listener of arrivals and departures,
// holding no lock. A departing device's transfers are cancelled at once; its
// departure is told once they have finished, or after a grace period.
#include "driver/libusb_bus.h"

#include <algorithm>
#include <cassert>
#include <span>
#include <string>

#include "driver/device_profile.h"
#include "driver/driver_trace.h"
#include "driver/libusb_bus_impl.h"
#include "driver/libusb_interface.h"
#include "driver/libusb_status.h"

namespace tamby::driver {

using namespace libusb;

namespace {

using Clock = std::chrono::steady_clock;

// How long a departing device's transfers get to finish before the departure
// is reported anyway.
constexpr auto kDepartureGrace = std::chrono::seconds(2);
// Without hotplug support the device list is compared this often.
constexpr auto kPollInterval = std::chrono::seconds(1);

// libusb has already brought the 16-bit fields into the host's byte order, so they are copied as
// they are.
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

void AppendBytes(std::vector<std::uint8_t>& out, const unsigned char* bytes, int length) {
    if (bytes != nullptr && length > 0) out.insert(out.end(), bytes, bytes + length);
}

// The configuration descriptor's bytes again, from what libusb read of them:
// each descriptor as the device sent it (libusb keeps the class-specific
// ones as `extra`), wTotalLength counted anew.
std::vector<std::uint8_t> ConfigurationBytes(const libusb_config_descriptor& c) {
    // The two zeros are wTotalLength, filled in at the end when the size is known.
    std::vector<std::uint8_t> out{usb::kConfigurationDescriptorSize,
                                  usb::kDescriptorConfiguration,
                                  0,
                                  0,
                                  c.bNumInterfaces,
                                  c.bConfigurationValue,
                                  c.iConfiguration,
                                  c.bmAttributes,
                                  c.MaxPower};
    // Extra bytes go directly behind the descriptor they followed on the device; a class-specific
    // descriptor has its meaning from that place.
    AppendBytes(out, c.extra, c.extra_length);
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        for (int a = 0; a < c.interface[i].num_altsetting; ++a) {
            const libusb_interface_descriptor& d = c.interface[i].altsetting[a];
            out.insert(out.end(),
                       {usb::kInterfaceDescriptorSize, usb::kDescriptorInterface,
                        d.bInterfaceNumber, d.bAlternateSetting, d.bNumEndpoints, d.bInterfaceClass,
                        d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface});
            AppendBytes(out, d.extra, d.extra_length);
            for (int e = 0; e < d.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& p = d.endpoint[e];
                // wMaxPacketSize goes out low byte first: 512, which is 0x0200, becomes 00 02.
                out.insert(
                    out.end(),
                    {usb::kEndpointDescriptorSize, usb::kDescriptorEndpoint, p.bEndpointAddress,
                     p.bmAttributes, static_cast<std::uint8_t>(p.wMaxPacketSize),
                     static_cast<std::uint8_t>(p.wMaxPacketSize >> 8), p.bInterval});
                // The audio endpoint's two more bytes.
                if (p.bLength >= 9) {
                    // The descriptor just appended is 7 bytes long, so this is its first byte,
                    // bLength. It must be corrected before more bytes are added, as the offset
                    // counts from the end.
                    out[out.size() - 7] = p.bLength;
                    out.insert(out.end(), {p.bRefresh, p.bSynchAddress});
                    // A length of 9 adds nothing here; a longer one is filled up with zeros, so
                    // that a parser stepping by bLength lands on the next descriptor.
                    out.insert(out.end(), p.bLength - 9, 0);
                }
                AppendBytes(out, p.extra, p.extra_length);
            }
        }
    }
    // Low byte first, after everything has been appended. A configuration with one interface and
    // two 7-byte endpoints has 9 + 9 + 7 + 7 = 32 bytes, stored as 20 00 in hexadecimal.
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

// The interfaces of the active configuration (the first one when the device
// is not configured), each with the endpoints the device profile chooses;
// `raw` gets the configuration's bytes.
std::vector<UsbInterface> ReadInterfaces(libusb_device* device, std::vector<std::uint8_t>& raw) {
    std::vector<UsbInterface> interfaces;
    libusb_config_descriptor* config = nullptr;
    int result = libusb_get_active_config_descriptor(device, &config);
    if (result != LIBUSB_SUCCESS) {
        Failed("libusb_get_active_config_descriptor", result);
        result = libusb_get_config_descriptor(device, 0, &config);
        if (result != LIBUSB_SUCCESS) {
            Failed("libusb_get_config_descriptor", result);
            // The device is still listed, but without interfaces, so Open finds none to claim on
            // it.
            return interfaces;
        }
    }
    raw = ConfigurationBytes(*config);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& alternates = config->interface[i];
        // The alternate settings of an interface are judged together, because at most one
        // UsbInterface comes out of them. The setting it names is the one that Open selects on the
        // device.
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
    // What is returned was copied out of the descriptor, so it does not depend on config any more.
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
    // Only a refusal for lack of permission counts. Other failures, such as a device that has just
    // been unplugged, are traced here and met again by whoever opens the device.
    return result != LIBUSB_ERROR_ACCESS;
}

// Shared by all buses of the process. A device that is plugged in again gets a new id, so whatever
// still refers to the old one cannot reach it.
std::atomic<BusDeviceId> nextDeviceId{1};

}  // namespace

// The order matters: the thread ends first, so that nothing uses the context or the tables any
// more, then the remaining claims are closed, the callback is removed and the device references
// are dropped. libusb_exit comes last, since all of these need the context.
LibusbBus::Impl::~Impl() {
    running_ = false;
    if (thread_.joinable()) {
        // The last reference may not go on the event thread: it would have
        // to wait for itself.
        assert(!OnEventThread());
        // Wakes the thread from its wait for events, so it sees running_ without sitting out the
        // timeout.
        libusb_interrupt_event_handler(context_);
        thread_.join();
    }
    CloseLeftClaims(true);
    if (hotplug_) libusb_hotplug_deregister_callback(context_, hotplugHandle_);
    for (auto& [id, device] : devices_) libusb_unref_device(device.device);
    libusb_exit(context_);
}

void LibusbBus::Impl::Begin() {
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        // No flag is given, so libusb does not report devices that are already plugged in; the
        // full rescan that Start asks for finds those. If the registration fails, hotplug_ stays
        // false and Run falls back to polling.
        const int result = libusb_hotplug_register_callback(
            context_,
            static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                              LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            static_cast<libusb_hotplug_flag>(0), vendorId_, profile::kProductId,
            LIBUSB_HOTPLUG_MATCH_ANY, &Impl::OnHotplug, this, &hotplugHandle_);
        hotplug_ = result == LIBUSB_SUCCESS;
        if (!hotplug_) Failed("libusb_hotplug_register_callback", result);
    }
    Trace("libusb: watching for devices %04x:%04x (%s)", vendorId_, profile::kProductId,
          hotplug_ ? "hotplug" : "a rescan every second");
    // Set before the thread starts, or its loop could end at once.
    running_ = true;
    // The thread holds a plain `this` and does not keep the object alive; the destructor joins it.
    thread_ = std::thread([this] { Run(); });
}

void LibusbBus::Impl::Start(BusListener* listener) {
    {
        std::lock_guard lock(listenerMutex_);
        listener_ = listener;
    }
    // Raised after the listener is in place. The other way round, the event thread could rescan
    // while there is no listener, and the devices already present would go untold.
    announceAll_ = true;
    libusb_interrupt_event_handler(context_);
}

// After this returns no listener call is running and none will begin until the next Start, so the
// listener may be destroyed. Called from within a listener call, it only prevents further calls.
void LibusbBus::Impl::Stop() {
    std::unique_lock lock(listenerMutex_);
    listener_ = nullptr;
    // From a listener call itself it would wait for itself.
    if (!OnEventThread()) listenerIdle_.wait(lock, [this] { return !listenerCalled_; });
}

// Runs on the event thread. The listener is read and listenerCalled_ is raised under one lock, so
// Stop either clears the listener before this looks or waits until the call is over. The call
// itself holds no lock, so a listener may call Open or Stop. With no listener the news is dropped.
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
    // Zero keeps the callback registered; any other value would make libusb remove it.
    return 0;
}

// Each round does the waiting work first and then lets libusb handle its events. Departures are
// looked at after the rescan that finds them, so a device without running transfers is reported in
// the same round.
void LibusbBus::Impl::Run() {
    auto nextPoll = Clock::now();
    while (running_) {
        RunJobs();
        CloseLeftClaims(false);
        // Taken and cleared before the rescan, so a request that comes during it is kept for the
        // next round.
        const bool all = announceAll_.exchange(false);
        const bool poll = !hotplug_ && Clock::now() >= nextPoll;
        // rescan_ stands first because `||` stops at the first true operand: behind the others it
        // might not be cleared, and would cause a second, needless scan.
        if (rescan_.exchange(false) || all || poll) {
            Rescan(all);
            if (poll) nextPoll = Clock::now() + kPollInterval;
        }
        ReportDepartures();
        // At most 100 milliseconds. Grace periods and the one-second poll raise no libusb event,
        // so they are noticed only because the wait ends by itself.
        timeval wait{0, 100 * 1000};
        const int result = libusb_handle_events_timeout_completed(context_, &wait, nullptr);
        // Interrupted is the normal result of the wake-up calls made by Post, Start and
        // CloseLater.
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
            // Taken out under the lock and run without it, so a job may post another one; that one
            // runs in this same call, as the loop goes on until the queue is empty.
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

void LibusbBus::Impl::Rescan(bool announceAll) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    // A negative count is an error code. The table is left as it is, so a failed listing does not
    // look like the departure of every device.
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
            // Devices are compared by pointer. That works because the table holds a reference to
            // each of its devices, so libusb cannot free one and give its address to another.
            if (std::find(present.begin(), present.end(), it->second.device) != present.end()) {
                ++it;
                continue;
            }
            left.push_back(it->first);
            // Entered under the same lock that takes the device out of the table, so no one sees
            // it missing from both.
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
                // It is not added to the table, so the next rescan tries it again.
                continue;
            }
            // Another device of the vendor is not opened, not even to see
            // whether it could be.
            if (descriptor.idVendor != vendorId_ || descriptor.idProduct != profile::kProductId)
                continue;
            const BusDeviceId id = nextDeviceId++;
            Trace("libusb: device %04x:%04x at bus %u address %u", descriptor.idVendor,
                  descriptor.idProduct, libusb_get_bus_number(device),
                  libusb_get_device_address(device));
            BusDeviceInfo info{id,  libusb_get_bus_number(device),
                               libusb_get_device_address(device), ToDescriptor(descriptor), {}, {}};
            info.interfaces = ReadInterfaces(device, info.configuration);
            // The table takes a reference of its own, because those of the list are dropped
            // further down.
            devices_[id] = {libusb_ref_device(device), std::move(info)};
            added.push_back(id);
        }
        // Only this thread drops the table's references, so the devices stay
        // valid for the probe below.
        for (const auto& [id, entry] : devices_) {
            // A full announcement tells a new listener of every device in the table, an ordinary
            // one only of those just added. The entries are copied, since the listener is called
            // without the lock.
            if (announceAll || std::find(added.begin(), added.end(), id) != added.end()) {
                arrived.emplace_back(entry.device, entry.info);
            }
        }
    }
    // The 1 also drops the list's references; devices in the table live on through the table's
    // own.
    libusb_free_device_list(list, 1);

    // Cancelling starts here, telling is left to ReportDepartures. Arrivals are told below, so
    // when a device is swapped between two scans the listener hears of the new one first; their
    // ids differ.
    for (BusDeviceId id : left) {
        CancelTransfersOf(id);
        departures_.push_back({id, Clock::now() + kDepartureGrace});
    }
    if (arrived.empty()) return;
    TellListener([&](BusListener& listener) {
        for (const auto& [device, info] : arrived) {
            listener.OnDeviceArrived(info);
            // Probed after the arrival has been told, so the listener already knows the device
            // when it hears that it cannot be opened.
            if (!MayOpen(device)) listener.OnDeviceInaccessible(info);
        }
    });
}

// A device may have several interfaces open, so all entries with its id are visited. mutex_ stays
// held meanwhile, so that Forget cannot take an interface out of open_ while it is in use here.
void LibusbBus::Impl::CancelTransfersOf(BusDeviceId device) {
    std::lock_guard lock(mutex_);
    const auto [first, last] = open_.equal_range(device);
    for (auto it = first; it != last; ++it) it->second->CancelForDeparture();
}

// Takes mutex_ itself, so it must be called without it.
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
        // With the grace of 2 seconds, a device that left at second 10 and still has transfers is
        // held back until second 12; one without any is due at once.
        if (HasTransfers(d.id) && now < d.deadline) return false;
        due.push_back(d.id);
        return true;
    });
    if (due.empty()) return;
    // The entries are already removed from departures_, so each departure is told once at most.
    TellListener([&](BusListener& listener) {
        for (BusDeviceId id : due) listener.OnDeviceLeft(id);
    });
}

// True only for devices that a rescan found missing; an id that was never given out is not gone.
bool LibusbBus::Impl::IsGone(BusDeviceId device) {
    std::lock_guard lock(mutex_);
    return gone_.contains(device);
}

// Reserves the interface under the lock, then opens and claims it through libusb without the lock,
// as those calls may take time, and enters the result in open_ under the lock again. claimed is
// set only on success.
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
        // The device is there, but has no such interface with usable endpoints.
        if (found == interfaces.end()) return UsbStatus::Error;
        // Exclusive within the process too: the system only refuses a
        // second claim from another process.
        if (!claims_.insert({device, interfaceNumber}).second) return UsbStatus::Busy;
        interface = *found;
        // The event thread may drop the table's reference once the lock is released, so this one
        // keeps the device valid until libusb_open has been tried.
        usbDevice = libusb_ref_device(entry->second.device);
    }
    // Each failure from here on must call this, or the interface would answer Busy to every later
    // Open.
    const auto unclaim = [&] {
        std::lock_guard lock(mutex_);
        claims_.erase({device, interfaceNumber});
    };

    libusb_device_handle* handle = nullptr;
    int result = libusb_open(usbDevice, &handle);
    // An open handle keeps the device referenced by itself, so ours can go whether or not the
    // opening succeeded.
    libusb_unref_device(usbDevice);
    if (result != LIBUSB_SUCCESS) {
        unclaim();
        return Failed("libusb_open", result);
    }
    // A kernel driver bound to the interface lets go while we hold it.
    result = libusb_set_auto_detach_kernel_driver(handle, 1);
    // Some systems have no such detaching, which is no error. After any other failure the claim is
    // still tried, and its result decides.
    if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_SUPPORTED) {
        Failed("libusb_set_auto_detach_kernel_driver", result);
    }
    result = libusb_claim_interface(handle, interfaceNumber);
    // An alternate setting can be selected only on a claimed interface, so the claim comes first.
    if (result == LIBUSB_SUCCESS && interface.alternateSetting != 0) {
        result =
            libusb_set_interface_alt_setting(handle, interfaceNumber, interface.alternateSetting);
        if (result != LIBUSB_SUCCESS) {
            // Undone in reverse order: the interface is released while the handle is open, and the
            // reservation goes last, so another Open cannot get in before the handle is closed.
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
    // shared_from_this needs the Impl to be owned by a shared_ptr, as Create arranges.
    auto opened = std::make_unique<LibusbInterface>(shared_from_this(), device, interface, handle);
    {
        std::lock_guard lock(mutex_);
        // From now on a departure finds the interface and can cancel its transfers. The pointer
        // does not own it and must be taken out through Forget before the interface is destroyed.
        open_.emplace(device, opened.get());
    }
    claimed = std::move(opened);
    return UsbStatus::Ok;
}

// Hands a claim over to the event thread, which tries to close it in each round until that
// succeeds. The wake-up makes the first try come soon.
void LibusbBus::Impl::CloseLater(std::shared_ptr<LibusbClaim> claim) {
    {
        std::lock_guard lock(mutex_);
        leftClaims_.push_back(std::move(claim));
    }
    libusb_interrupt_event_handler(context_);
}

// The claims are closed holding no lock of ours.
void LibusbBus::Impl::CloseLeftClaims(bool force) {
    std::vector<std::shared_ptr<LibusbClaim>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(leftClaims_);
    }
    // Claims that were closed are dropped from the list, the others stay for another try. force is
    // given by the destructor, when no later round will come.
    std::erase_if(left, [&](const auto& entry) { return CloseLeftClaim(*entry, force); });
    if (left.empty()) return;
    std::lock_guard lock(mutex_);
    // Added to what is there, since CloseLater may have queued more claims in the meantime.
    leftClaims_.insert(leftClaims_.end(), left.begin(), left.end());
}

// Undoes what Open entered: the interface is no longer told of a departure, and its number can be
// claimed again. The entry is found by pointer, because other interfaces of the device may be open
// under the same id.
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
    // Without a context this sets the default for contexts created later, so the level already
    // holds during libusb_init.
    libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, level);
    libusb_context* context = nullptr;
    const int result = libusb_init(&context);
    if (result != LIBUSB_SUCCESS) {
        Failed("libusb_init", result);
        // The text carries libusb's name for the error, for example "libusb_init:
        // LIBUSB_ERROR_NO_MEM".
        if (whyNot != nullptr) *whyNot = std::string("libusb_init: ") + libusb_error_name(result);
        return nullptr;
    }
    libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, level);
    const libusb_version* version = libusb_get_version();
    Trace("libusb: %u.%u.%u started, log level %d (TAMBY_LIBUSB_DEBUG)", version->major,
          version->minor, version->micro, level);
    auto impl = std::make_shared<Impl>(context, vendorId);
    // Called once the Impl is complete and owned, because it starts the thread that works on it.
    impl->Begin();
    return std::shared_ptr<LibusbBus>(new LibusbBus(std::move(impl)));
}

LibusbBus::LibusbBus(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Only detaches the listener. The event thread and the context last until the final reference to
// the Impl is gone.
LibusbBus::~LibusbBus() { impl_->Stop(); }

void LibusbBus::Start(BusListener* listener) { impl_->Start(listener); }

void LibusbBus::Stop() { impl_->Stop(); }

UsbStatus LibusbBus::Open(BusDeviceId device, std::uint8_t interfaceNumber,
                          std::unique_ptr<BusInterface>& claimed) {
    return impl_->Open(device, interfaceNumber, claimed);
}

}  // namespace tamby::driver
