/*
 * Plays the device side of the compat layer in memory. FakeProvider finds a FakeDevice by path and
 * hands out a FakeFile for it; file and test share that device, whose config scripts the answers
 * and whose counters and queues record what was asked. Reads wait until the test calls
 * CompleteRead() or the file is cancelled, while writes finish at once unless held. Completion
 * callbacks run after the device's mutex is released, so a callback can start the next transfer
 * without deadlock.
 */
#include "tests/unit/usb/fake_device.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "compat/usb_driver_contract.h"

namespace Torvin::USB::test {

namespace {

// One open of a device. Its shared pointer keeps the device alive, so a file opened before
// FakeProvider::Remove() goes on working.
class FakeFile : public tamby::compat::DeviceFile {
public:
    explicit FakeFile(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}

    // A refused start returns the error and does not call done; it counts in readAttempts but not
    // in reads. An accepted read stores the caller's pointer, so the buffer must stay valid until
    // done is called.
    DWORD StartRead(void* buffer, DWORD size, tamby::compat::TransferDone done) override {
        ++device_->readAttempts;
        if (device_->failReads) return device_->readError;
        std::lock_guard lock(device_->mutex);
        ++device_->reads;
        device_->pendingReads.push_back({buffer, size, std::move(done)});
        return ERROR_SUCCESS;
    }

    DWORD StartWrite(const void* buffer, DWORD size, tamby::compat::TransferDone done) override {
        std::unique_lock lock(device_->mutex);
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        // The bytes are copied before the hold is looked at, so held writes show up in written
        // too, even if they fail later. The pending entry needs only the size.
        device_->written.emplace_back(bytes, bytes + size);
        if (device_->holdWrites) {
            device_->pendingWrites.emplace_back(size, std::move(done));
            return ERROR_SUCCESS;
        }
        lock.unlock();
        done(ERROR_SUCCESS, size);
        return ERROR_SUCCESS;
    }

    DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                  DWORD& returned) override {
        // Cleared first, so that errors and successes without data report 0 bytes.
        returned = 0;
        auto& c = device_->config;
        // Cuts the answer to the caller's buffer: an 8-byte name read into 4 bytes returns 4 and
        // still succeeds. Nothing is copied for size 0, when out may be null.
        auto answer = [&](const void* data, std::size_t size) {
            returned = static_cast<DWORD>(std::min<std::size_t>(size, outSize));
            if (returned > 0) std::memcpy(out, data, returned);
            return ERROR_SUCCESS;
        };
        switch (code) {
            case IOCTL_GET_DRIVER_NAME:
                // An empty name makes the device act like a driver that does not know this
                // request.
                if (c.driverName.empty()) return ERROR_INVALID_FUNCTION;
                return answer(c.driverName.data(), c.driverName.size());
            // These four requests return one byte, the number of a string. The text itself is
            // fetched by a control transfer, see Transfer().
            case IOCTL_GET_MANUFACTURER_INDEX:
                return answer(&c.manufacturerIndex, 1);
            case IOCTL_GET_PRODUCT_INDEX:
                return answer(&c.productIndex, 1);
            case IOCTL_GET_SERIAL_INDEX:
                return answer(&c.serialIndex, 1);
            case IOCTL_GET_INTERFACE_STRING_INDEX:
                return answer(&c.interfaceIndex, 1);
            case IOCTL_GET_INTERFACE_NUMBER: {
                // Low byte first: interface 0x0102 is sent as 02 01.
                const std::uint8_t n[2] = {static_cast<std::uint8_t>(c.interfaceNumber),
                                           static_cast<std::uint8_t>(c.interfaceNumber >> 8)};
                return answer(n, 2);
            }
            case IOCTL_GET_EVENT_DATA: {
                ++device_->eventDataRequests;
                if (outSize < 16) return ERROR_INSUFFICIENT_BUFFER;
                std::lock_guard lock(device_->mutex);
                if (c.queuedInterruptPackets == 0) return ERROR_SUCCESS;
                // Only a positive count goes down. A negative one stays as it is and supplies
                // packets without end.
                if (c.queuedInterruptPackets > 0) --c.queuedInterruptPackets;
                const std::array<std::uint8_t, 16> packet{0xAB};
                return answer(packet.data(), packet.size());
            }
            case IOCTL_REGISTER_EVENT:
            case IOCTL_UNREGISTER_EVENT: {
                if (inSize != 4) return ERROR_INVALID_PARAMETER;
                const bool reg = code == IOCTL_REGISTER_EVENT;
                // A scripted failure returns before anything is stored, so the registered event
                // and both counters stay as they were.
                if (reg ? c.failRegistration : c.failUnregistration) return ERROR_GEN_FAILURE;
                std::uint32_t value = 0;
                std::memcpy(&value, in, 4);
                std::lock_guard lock(device_->mutex);
                // There is room for one event: a new registration replaces the old one, and
                // unregistering clears it whatever handle value was sent.
                device_->registeredEvent =
                    reg ? reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)) : nullptr;
                ++(reg ? device_->registrations : device_->unregistrations);
                return ERROR_SUCCESS;
            }
            case IOCTL_CONTROL_TRANSFER:
                return Transfer(static_cast<const std::uint8_t*>(in), inSize, out, outSize,
                                returned);
            default:
                return ERROR_INVALID_FUNCTION;
        }
    }

    // Takes both queues out under the lock, then calls back without it. Each transfer thus ends
    // once, and one started from a callback lands in the emptied queue and is not cancelled by
    // this pass.
    void CancelAll() override {
        std::vector<FakeDevice::Pending> reads;
        std::vector<std::pair<DWORD, tamby::compat::TransferDone>> writes;
        {
            std::lock_guard lock(device_->mutex);
            reads.swap(device_->pendingReads);
            writes.swap(device_->pendingWrites);
        }
        for (auto& r : reads) r.done(ERROR_OPERATION_ABORTED, 0);
        for (auto& w : writes) w.second(ERROR_OPERATION_ABORTED, 0);
    }

    // Clears the flag that makes FakeProvider::Open() refuse a second open.
    void Close() override {
        std::lock_guard lock(device_->mutex);
        device_->open = false;
        --device_->openHandles;
    }

private:
    // Answers a request given as an 8-byte USB setup packet. Bytes 4 and 5, the index, are not
    // looked at, so the answer is the same for every interface or language.
    DWORD Transfer(const std::uint8_t* setup, DWORD setupSize, void* out, DWORD outSize,
                   DWORD& returned) {
        if (setupSize != 8) return ERROR_INVALID_PARAMETER;
        const std::uint8_t type = setup[0];
        const std::uint8_t request = setup[1];
        const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
        const std::uint16_t length = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
        // An answer is limited both by the length in the packet and by the caller's buffer.
        const DWORD room = std::min<DWORD>(length, outSize);
        std::vector<std::uint8_t> data;
        auto& c = device_->config;
        if (type == 0x80 && request == 6 && value == 0x0100) {
            // Only the length, the type and the ids are filled in; the rest stays 0. Vendor 0x1209
            // is stored as 09 at offset 8 and 12 at offset 9.
            data.assign(18, 0);
            data[0] = 18;
            data[1] = 1;
            data[8] = c.vendorId & 0xFF;
            data[9] = c.vendorId >> 8;
            data[10] = c.productId & 0xFF;
            data[11] = c.productId >> 8;
        } else if (type == 0x80 && request == 6 && (value >> 8) == 3) {
            // The low byte of the value picks the string: 0x0302 asks for string 2.
            const std::uint8_t index = value & 0xFF;
            std::u16string text;
            if (index == 0) {
                // The language table has the same layout as a string, so one character stands for
                // its single entry and the answer is 04 03 09 04.
                text = u"\u0409";
            } else if (auto it = c.strings.find(index); it != c.strings.end()) {
                text = it->second;
            } else {
                return ERROR_GEN_FAILURE;
            }
            // The length counts the two header bytes: "Tamby" gives 2 + 2 * 5 = 12. It is a single
            // byte, so a string may have at most 126 units.
            data.push_back(static_cast<std::uint8_t>(2 + 2 * text.size()));
            data.push_back(3);
            for (char16_t ch : text) {
                data.push_back(ch & 0xFF);
                data.push_back(ch >> 8);
            }
        } else if ((type == 0xC0 || type == 0xC1) &&
                   (device_->vendorRequests.push_back(request),
                    std::this_thread::sleep_for(c.vendorDelay), c.silentVendorRequest == request)) {
            // The condition above also does work: it records each vendor request and sleeps for
            // vendorDelay before comparing. Requests other than the silent one then go on to the
            // next branch.
            return ERROR_SEM_TIMEOUT;
        } else if ((type == 0xC0 || type == 0xC1) && c.vendor.count(request) != 0) {
            data = c.vendor[request];
        } else {
            return ERROR_GEN_FAILURE;
        }
        // A scripted answer shorter than asked is passed on as it is: 3 bytes for a 4-byte request
        // return 3 with success, and the caller has to notice.
        returned = std::min<DWORD>(room, static_cast<DWORD>(data.size()));
        if (returned > 0) std::memcpy(out, data.data(), returned);
        return ERROR_SUCCESS;
    }

    std::shared_ptr<FakeDevice> device_;
};

}  // namespace

// Ends the oldest waiting read, or returns false if there is none. Data beyond the read's size is
// dropped, and with an error the bytes are still copied and counted.
bool FakeDevice::CompleteRead(const std::vector<std::uint8_t>& data, DWORD error) {
    Pending read;
    {
        std::lock_guard lock(mutex);
        if (pendingReads.empty()) return false;
        read = std::move(pendingReads.front());
        pendingReads.erase(pendingReads.begin());
    }
    const DWORD n = std::min<DWORD>(read.size, static_cast<DWORD>(data.size()));
    if (n > 0) std::memcpy(read.buffer, data.data(), n);
    read.done(error, n);
    return true;
}

bool FakeDevice::HasPendingRead() {
    std::lock_guard lock(mutex);
    return !pendingReads.empty();
}

// Affects later writes only. Those already waiting stay until ReleaseWrites() or CancelAll().
void FakeDevice::HoldWrites(bool hold) {
    std::lock_guard lock(mutex);
    holdWrites = hold;
}

void FakeDevice::ReleaseWrites(DWORD error) {
    std::vector<std::pair<DWORD, tamby::compat::TransferDone>> writes;
    {
        std::lock_guard lock(mutex);
        writes.swap(pendingWrites);
    }
    // Success reports the full size of each write, an error reports 0 bytes.
    for (auto& w : writes) w.second(error, error == ERROR_SUCCESS ? w.first : 0);
}

// Signals once however many packets are added, so the reader has to fetch until it gets 0 bytes.
// Without a registered event the packets are just queued.
void FakeDevice::QueueInterrupt(int packets) {
    HANDLE event = nullptr;
    {
        std::lock_guard lock(mutex);
        config.queuedInterruptPackets += packets;
        event = registeredEvent;
    }
    if (event != nullptr) SetEvent(event);
}

std::vector<std::string> FakeProvider::ListInterfaces(const GUID& interfaceClass) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [path, device] : devices_) {
        if (device->config.interfaceClass == interfaceClass) paths.push_back(path);
    }
    return paths;
}

DWORD FakeProvider::Open(const std::string& path, DWORD,
                         std::shared_ptr<tamby::compat::DeviceFile>& file) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(devices_.begin(), devices_.end(),
                                 [&](const auto& d) { return d.first == path; });
    if (it == devices_.end()) return ERROR_FILE_NOT_FOUND;
    auto& device = it->second;
    // The provider's mutex is taken before the device's; keep that order wherever both are needed.
    std::lock_guard deviceLock(device->mutex);
    // Hold() refuses a path as if someone else had it open, without touching the device's own open
    // flag or counters.
    if (held_[path] || device->open) return ERROR_ACCESS_DENIED;
    device->open = true;
    ++device->opens;
    ++device->openHandles;
    file = std::make_shared<FakeFile>(device);
    return ERROR_SUCCESS;
}

std::shared_ptr<FakeDevice> FakeProvider::Add(const std::string& path, FakeDeviceConfig config) {
    auto device = std::make_shared<FakeDevice>(std::move(config));
    std::lock_guard lock(mutex_);
    devices_.emplace_back(path, device);
    return device;
}

// Only takes the device off the list: open files and waiting transfers are not touched, so a test
// ends those itself.
void FakeProvider::Remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const auto& d) { return d.first == path; });
}

// The hold belongs to the path, not the device, so it can be set before Add() and outlasts
// Remove().
void FakeProvider::Hold(const std::string& path, bool held) {
    std::lock_guard lock(mutex_);
    held_[path] = held;
}

}  // namespace Torvin::USB::test
