/*
 * Connects the USB bus to the device-file interface that the rest of the program uses. The bus
 * reports arrivals and departures to Driver::Core, which keeps one entry per vendor-specific
 * interface of the instrument and broadcasts a device-change message. Clients then list the entry
 * paths and open one, and Open claims the interface on the bus and wraps it in an InterfaceFile.
 * The mutex guards the entries and the refusal state, and is released before calls to the bus, the
 * broadcast or the handler. Driver itself owns the Core and sets the order of start and stop.
 */
#include "driver/driver.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "compat/device_provider.h"
#include "compat/window_dispatch.h"
#include "driver/driver_trace.h"
#include "driver/interface_file.h"

namespace tamby::driver {
namespace {

std::string GuidText(const GUID& guid) {
    // The text takes 38 characters: 32 hex digits, four hyphens and two braces, plus the
    // terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// A device interface path as the system writes them, unique per connection.
std::string InterfacePath(const BusDeviceInfo& device, const UsbInterface& interface) {
    // Long enough for the fixed part with the largest 64-bit id, which has 20 digits. The GUID is
    // appended to the string afterwards, so it doesn't count against this size.
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "\\\\?\\usb#vid_%04x&pid_%04x&mi_%02x#%llu#",
                  device.descriptor.idVendor, device.descriptor.idProduct, interface.number,
                  static_cast<unsigned long long>(device.id));
    return prefix + GuidText(kDriverClassGeneric);
}

}  // namespace

class Driver::Core : public compat::DeviceProvider, public BusListener {
public:
    Core(std::shared_ptr<Bus> bus, std::uint16_t vendorId)
        : bus_(std::move(bus)), vendorId_(vendorId) {}

    Bus& TheBus() { return *bus_; }
    std::optional<DeviceSeen> LastSeen() const { return contact_->Last(); }

    std::vector<std::string> ListInterfaces(const GUID& interfaceClass) override {
        std::vector<std::string> paths;
        // Entries exist for this one class, so a query for another gets an empty list.
        if (!(interfaceClass == kDriverClassGeneric)) return paths;
        std::lock_guard lock(mutex_);
        for (const Entry& entry : entries_) paths.push_back(entry.path);
        return paths;
    }

    DWORD Open(const std::string& path, DWORD, std::shared_ptr<compat::DeviceFile>& file) override {
        // The entry is copied under the lock, so an arrival or departure can change the list while
        // the interface is being opened without invalidating what is used here.
        Entry found;
        {
            std::lock_guard lock(mutex_);
            const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                            [&](const Entry& e) { return e.path == path; });
            if (entry == entries_.end()) return ERROR_FILE_NOT_FOUND;
            found = *entry;
        }
        std::unique_ptr<BusInterface> claimed;
        const UsbStatus status = bus_->Open(found.device.id, found.interface.number, claimed);
        if (status != UsbStatus::Ok) {
            Trace("opening interface %u of %04x:%04x failed: %s", found.interface.number,
                  found.device.descriptor.idVendor, found.device.descriptor.idProduct,
                  StatusName(status));
            // The device may leave between the lookup above and the claim. That case gives the
            // same error as a path that is no longer listed, so a caller sees one result for a
            // departed device. Other failures are translated by ToWin32.
            return status == UsbStatus::NoDevice ? ERROR_FILE_NOT_FOUND : ToWin32(status);
        }
        auto opened = std::make_shared<InterfaceFile>(found.device, found.interface,
                                                      std::move(claimed), contact_);
        // Started before it is handed over, so the caller doesn't receive an idle file. On the
        // failure paths above, `file` is left untouched.
        opened->Start();
        file = std::move(opened);
        return ERROR_SUCCESS;
    }

    void OnDeviceArrived(const BusDeviceInfo& device) override {
        // Devices that aren't the instrument are dropped before they are recorded as a contact or
        // listed.
        if (!IsInstrument(device)) return;
        contact_->Arrived(device);
        bool added = false;
        {
            std::lock_guard lock(mutex_);
            for (const UsbInterface& interface : device.interfaces) {
                if (interface.interfaceClass != profile::kInterfaceClass) {
                    Trace(
                        "profile: %04x:%04x interface %u of class 0x%02x skipped: not "
                        "vendor-specific",
                        device.descriptor.idVendor, device.descriptor.idProduct, interface.number,
                        interface.interfaceClass);
                    continue;
                }
                Trace("%s", profile::Describe(device.descriptor, interface).c_str());
                entries_.push_back({InterfacePath(device, interface), device, interface});
                added = true;
            }
        }
        // Sent after the lock is released: a recipient that responds by calling ListInterfaces
        // takes the same mutex, which isn't recursive. One message covers all interfaces of the
        // device, and none is sent if every one was skipped.
        if (added) compat::BroadcastMessage(WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
    }

    void OnDeviceLeft(BusDeviceId id) override {
        std::size_t removed;
        {
            std::lock_guard lock(mutex_);
            // One device can have several entries, so all with its id are removed. The count
            // decides whether a message goes out, so the departure of a device that was never
            // listed stays silent.
            removed = std::erase_if(entries_, [&](const Entry& e) { return e.device.id == id; });
        }
        if (removed > 0) compat::BroadcastMessage(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0);
    }

    void OnDeviceInaccessible(const BusDeviceInfo& device) override {
        if (!IsInstrument(device)) return;
        char text[160];
        std::snprintf(text, sizeof text,
                      "USB device %04x:%04x is present but this user may not open it "
                      "(no access to its device node)",
                      device.descriptor.idVendor, device.descriptor.idProduct);
        Trace("%s", text);
        InaccessibleHandler handler;
        {
            std::lock_guard lock(mutex_);
            // Storing the refusal and copying the handler under one lock pairs with
            // SetInaccessibleHandler. If the handler was set first, it is called from here; if the
            // refusal came first, the setter finds the stored text. Either way the first handler
            // gets it once.
            lastRefusal_ = text;
            handler = inaccessibleHandler_;
        }
        if (handler) handler(text);
    }

    // A refusal seen before the handler was set is passed on at once.
    void SetInaccessibleHandler(InaccessibleHandler handler) {
        std::string refusal;
        {
            std::lock_guard lock(mutex_);
            inaccessibleHandler_ = handler;
            refusal = lastRefusal_;
        }
        // The stored text isn't erased, so a handler set later is also given the latest refusal.
        if (handler && !refusal.empty()) handler(refusal);
    }

    void Clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    // The instrument's vendor and product alone: another device of the
    // vendor is left alone.
    bool IsInstrument(const BusDeviceInfo& device) const {
        // A foreign vendor is rejected without a trace line, while another product of the same
        // vendor is traced, which helps when the product id setting doesn't match the instrument.
        if (device.descriptor.idVendor != vendorId_) return false;
        if (device.descriptor.idProduct == profile::kProductId) return true;
        Trace("profile: %04x:%04x is not the instrument (%04x:%04x); left alone",
              device.descriptor.idVendor, device.descriptor.idProduct, vendorId_,
              profile::kProductId);
        return false;
    }

    struct Entry {
        std::string path;
        BusDeviceInfo device;
        UsbInterface interface;
    };

    const std::shared_ptr<Bus> bus_;
    const std::uint16_t vendorId_;
    const std::shared_ptr<FirstContact> contact_ = std::make_shared<FirstContact>();
    // Guards the three members below. The members above are const pointers or values, set at
    // construction and read without it.
    std::mutex mutex_;            // lock rank 30 (driver/lock_ranks.h)
    std::vector<Entry> entries_;  // in arrival order
    InaccessibleHandler inaccessibleHandler_;
    std::string lastRefusal_;
};

Driver::Driver(std::shared_ptr<Bus> bus, std::uint16_t vendorId)
    : core_(std::make_shared<Core>(std::move(bus), vendorId)) {
    // The provider is registered before the bus starts, because an arrival may be reported as soon
    // as it does, and clients answering the broadcast need a provider to list the new entry. The
    // bus is given a plain pointer, so the Core must stay alive until Stop.
    compat::SetDeviceProvider(core_);
    core_->TheBus().Start(core_.get());
}

void Driver::SetInaccessibleHandler(InaccessibleHandler handler) {
    core_->SetInaccessibleHandler(std::move(handler));
}

ProfileCheck Driver::CheckProfile() const { return driver::CheckProfile(core_->LastSeen()); }

Driver::~Driver() {
    // Undoes the constructor in reverse: the bus is stopped first, while its listener still
    // exists, and then the provider is withdrawn. The Core is shared, so someone may still hold it
    // after this. With the entries cleared, it lists nothing and Open answers
    // ERROR_FILE_NOT_FOUND.
    core_->TheBus().Stop();
    compat::SetDeviceProvider(nullptr);
    core_->Clear();
}

}  // namespace tamby::driver
