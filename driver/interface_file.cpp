/*
 * Turns the calls on one open handle into bus transfers. Bulk reads and writes are submitted and
 * end later through their done callback, control codes are answered before Control returns, and
 * one interrupt transfer re-arms itself from its own callback, filling a queue that signals the
 * registered events. busMutex_ guards the starting of transfers and the release of bus_,
 * queueMutex_ the packets and events; the bus's CancelAll is called with neither held. Close bars
 * new transfers first, then cancels the running ones, then lets the claimed interface go.
 */
#include "driver/interface_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "compat/sync_objects.h"
#include "compat/usb_driver_contract.h"
#include "driver/device_profile.h"
#include "driver/driver.h"

namespace tamby::driver {
namespace {

using profile::kInterruptPacketSize;

void Report(const compat::TransferDone& done, UsbStatus status, std::size_t bytes) {
    done(ToWin32(status), static_cast<DWORD>(bytes));
}

DWORD PutByte(void* out, DWORD outSize, std::uint8_t value, DWORD& returned) {
    // On this path returned keeps the 0 that Control stored, and out is not touched.
    if (outSize < 1) return ERROR_INSUFFICIENT_BUFFER;
    *static_cast<std::uint8_t*>(out) = value;
    returned = 1;
    return ERROR_SUCCESS;
}

// Consecutive failed interrupt transfers after which the pipe is given up.
constexpr int kInterruptFailureLimit = 8;

}  // namespace

// Serves both the result of submitting a transfer and its final outcome. Error, like a value
// outside the enumeration, ends at ERROR_IO_DEVICE below the switch.
DWORD ToWin32(UsbStatus status) {
    switch (status) {
        case UsbStatus::Ok:
            return ERROR_SUCCESS;
        case UsbStatus::NoDevice:
            return ERROR_DEVICE_NOT_CONNECTED;
        case UsbStatus::Cancelled:
            return ERROR_OPERATION_ABORTED;
        case UsbStatus::Busy:
            return ERROR_ACCESS_DENIED;  // held by another program, as the contract says
        case UsbStatus::AccessDenied:
            return ERROR_PRIVILEGE_NOT_HELD;
        case UsbStatus::Timeout:
            return ERROR_SEM_TIMEOUT;
        case UsbStatus::Stall:
            return ERROR_GEN_FAILURE;
        case UsbStatus::Overflow:
            return ERROR_MORE_DATA;
        case UsbStatus::Error:
            break;
    }
    return ERROR_IO_DEVICE;
}

InterfaceFile::InterfaceFile(const BusDeviceInfo& device, const UsbInterface& interface,
                             std::unique_ptr<BusInterface> claimed,
                             std::shared_ptr<FirstContact> contact)
    : descriptor_(device.descriptor),
      interface_(interface),
      device_(device.id),
      contact_(std::move(contact)),
      bus_(std::move(claimed)),
      interruptBuffer_(std::max<std::size_t>(interface.interruptPacketSize, kEventDataSize)) {}

InterfaceFile::~InterfaceFile() { Close(); }

void InterfaceFile::Start() {
    std::lock_guard lock(busMutex_);
    ArmInterrupt();
}

// Start and CancelAll come here holding busMutex_, OnInterrupt comes without it on the bus's
// thread, which is why closed_ is atomic. No caller waits for this transfer, so a failure to
// submit it is only traced and the queue simply gets no more packets.
void InterfaceFile::ArmInterrupt() {
    if (interface_.interruptIn == 0 || !bus_ || closed_) return;
    const UsbStatus status = bus_->SubmitInterruptIn(
        interruptBuffer_,
        [this](UsbStatus status, std::size_t bytes) { OnInterrupt(status, bytes); });
    if (status != UsbStatus::Ok) {
        Trace("interrupt-in of interface %u could not be armed: %s", interface_.number,
              StatusName(status));
    }
}

// On the bus's thread. Closing cancels this transfer and waits for its
// callback, so `this` is alive here.
void InterfaceFile::OnInterrupt(UsbStatus status, std::size_t bytes) {
    // Cancelled: re-armed by CancelAll, or closing. Gone: nothing to re-arm.
    if (status == UsbStatus::Cancelled || status == UsbStatus::NoDevice) return;
    std::vector<HANDLE> events;
    if (status == UsbStatus::Ok && contact_) {
        contact_->Interrupt(device_, bytes, kInterruptPacketSize);
    }
    if (status != UsbStatus::Ok) {
        // The count is raised before the comparison: with a limit of 8, eight failures in a row
        // are re-armed and the ninth returns without arming.
        if (++interruptFailures_ > kInterruptFailureLimit) {
            Trace("interrupt-in of interface %u failed %d times in a row: given up",
                  interface_.number, kInterruptFailureLimit);
            return;
        }
        Trace("interrupt-in of interface %u failed (%s): re-armed", interface_.number,
              StatusName(status));
    } else if (bytes > kInterruptPacketSize) {
        // An overlong packet is dropped, yet it shows that the pipe works, so it ends the run of
        // failures. An empty transfer does neither.
        interruptFailures_ = 0;
        Trace("interrupt packet of %zu bytes dropped (more than %zu)", bytes, kInterruptPacketSize);
    } else if (bytes > 0) {
        interruptFailures_ = 0;
        std::lock_guard lock(queueMutex_);
        // Zero-filled first, so a packet of 5 bytes is queued with zeros behind it and the reader
        // gets kEventDataSize bytes whatever its length was. The copy needs kInterruptPacketSize
        // to be no larger than that, and it must come before ArmInterrupt hands the buffer to the
        // next transfer.
        Packet packet{};
        std::copy_n(interruptBuffer_.begin(), bytes, packet.begin());
        if (packets_.size() == kInterruptQueueLimit) packets_.pop_front();
        packets_.push_back(packet);
        // Copied under the lock and signalled after it is released, so SetEvent runs with no lock
        // held.
        events = events_;
    }
    // Armed again before anyone is told, so the pipe is never idle behind a signal.
    ArmInterrupt();
    for (HANDLE event : events) SetEvent(event);
}

// ERROR_SUCCESS means only that the bus took the transfer; its outcome and length come through
// done. The early returns do not call done. The buffer is the caller's and must stay valid until
// the transfer has ended.
DWORD InterfaceFile::StartRead(void* buffer, DWORD size, compat::TransferDone done) {
    std::lock_guard lock(busMutex_);
    if (!bus_ || closed_) return ERROR_INVALID_HANDLE;
    if (interface_.bulkIn == 0) return ERROR_INVALID_FUNCTION;
    // The callback gets copies of what it needs instead of `this`, so it touches neither the
    // object nor its locks.
    const unsigned number = interface_.number;
    return ToWin32(
        bus_->SubmitBulkIn(std::span(static_cast<std::uint8_t*>(buffer), size),
                           [number, size, device = device_, contact = contact_,
                            done = std::move(done)](UsbStatus status, std::size_t bytes) {
                               // One frame per transfer: this length is the frame's.
                               if (status == UsbStatus::Ok)
                                   Trace("bulk-in of interface %u: %zu bytes", number, bytes);
                               // The record is brought up to date before done can wake the caller,
                               // who may then ask for the report.
                               if (contact) contact->BulkIn(device, status, bytes, size);
                               Report(done, status, bytes);
                           }));
}

DWORD InterfaceFile::StartWrite(const void* buffer, DWORD size, compat::TransferDone done) {
    std::lock_guard lock(busMutex_);
    if (!bus_ || closed_) return ERROR_INVALID_HANDLE;
    if (interface_.bulkOut == 0) return ERROR_INVALID_FUNCTION;
    const unsigned number = interface_.number;
    const unsigned packet = interface_.bulkPacketSize;
    return ToWin32(bus_->SubmitBulkOut(
        std::span(static_cast<const std::uint8_t*>(buffer), size),
        profile::kZeroLengthPacketAfterWholePackets,
        [number, packet, device = device_, contact = contact_, done = std::move(done)](
            UsbStatus status, std::size_t bytes) {
            // Whole means that the last packet was full, so its size alone does not mark the end
            // of the data. With packets of 512 bytes, 1024 bytes are whole and 1000 are not; an
            // empty write is not counted as whole either.
            const bool whole = packet != 0 && bytes > 0 && bytes % packet == 0;
            if (contact) {
                contact->BulkOut(device, status,
                                 whole && profile::kZeroLengthPacketAfterWholePackets);
            }
            if (status == UsbStatus::Ok) {
                Trace("bulk-out of interface %u: %zu bytes%s", number, bytes,
                      whole && profile::kZeroLengthPacketAfterWholePackets
                          ? ", whole packets: a zero-length packet after"
                          : "");
            }
            Report(done, status, bytes);
        }));
}

DWORD InterfaceFile::Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                             DWORD& returned) {
    // Cleared before anything can fail, so each error return reports no bytes.
    returned = 0;
    switch (code) {
        case IOCTL_REGISTER_EVENT:
        case IOCTL_UNREGISTER_EVENT:
            return EventControl(code, in, inSize);
        case IOCTL_GET_EVENT_DATA: {
            if (outSize < kEventDataSize) return ERROR_INSUFFICIENT_BUFFER;
            // Only the queue's lock is taken, so fetching a packet does not wait for a control
            // transfer that holds busMutex_.
            std::lock_guard lock(queueMutex_);
            // Several packets may stand behind one signal, since setting an event that is already
            // set changes nothing. A caller empties the queue by asking until it gets 0 bytes.
            if (packets_.empty()) return ERROR_SUCCESS;
            std::memcpy(out, packets_.front().data(), kEventDataSize);
            packets_.pop_front();
            returned = kEventDataSize;
            return ERROR_SUCCESS;
        }
        case IOCTL_GET_DRIVER_NAME: {
            // sizeof counts the terminating zero, which is not sent: the array has 27 bytes and
            // the answer 26.
            const DWORD length = sizeof(kDriverName) - 1;
            if (outSize < length) return ERROR_INSUFFICIENT_BUFFER;
            std::memcpy(out, kDriverName, length);
            returned = length;
            return ERROR_SUCCESS;
        }
        case IOCTL_GET_MANUFACTURER_INDEX:
            return PutByte(out, outSize, descriptor_.iManufacturer, returned);
        case IOCTL_GET_PRODUCT_INDEX:
            return PutByte(out, outSize, descriptor_.iProduct, returned);
        case IOCTL_GET_SERIAL_INDEX:
            return PutByte(out, outSize, descriptor_.iSerialNumber, returned);
        case IOCTL_GET_INTERFACE_STRING_INDEX:
            return PutByte(out, outSize, interface_.stringIndex, returned);
        case IOCTL_GET_INTERFACE_NUMBER: {
            if (outSize < 2) return ERROR_INSUFFICIENT_BUFFER;
            auto* bytes = static_cast<std::uint8_t*>(out);
            bytes[0] = interface_.number;
            bytes[1] = 0;
            returned = 2;
            return ERROR_SUCCESS;
        }
        case IOCTL_CONTROL_TRANSFER:
            return ControlTransfer(in, inSize, out, outSize, returned);
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

DWORD InterfaceFile::EventControl(DWORD code, const void* in, DWORD inSize) {
    // The handle value: 4 bytes, or 8 with the upper half zero.
    std::uint8_t bytes[8] = {};
    // A 4-byte value leaves the upper half of bytes at zero, so the check below passes it without
    // a case of its own.
    if ((inSize != 4 && inSize != 8) || in == nullptr) return ERROR_INVALID_PARAMETER;
    std::memcpy(bytes, in, inSize);
    if (std::any_of(bytes + 4, bytes + 8, [](std::uint8_t b) { return b != 0; })) {
        return ERROR_INVALID_PARAMETER;
    }
    // Little-endian: the bytes 34 12 00 00 give 0x1234. The fourth byte is widened before the
    // shift, because as an int a value of 0x80 or more would reach the sign bit and spread into
    // the upper half of a 64-bit handle.
    const std::uintptr_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                 (static_cast<std::uintptr_t>(bytes[3]) << 24);
    if (value == 0) return ERROR_INVALID_PARAMETER;
    const HANDLE event = reinterpret_cast<HANDLE>(value);
    bool announce = false;
    {
        std::lock_guard lock(queueMutex_);
        // Registering an event twice keeps one entry, and unregistering one that is not listed
        // still succeeds.
        const auto at = std::find(events_.begin(), events_.end(), event);
        if (code == IOCTL_UNREGISTER_EVENT) {
            if (at != events_.end()) events_.erase(at);
        } else if (at == events_.end()) {
            events_.push_back(event);
            // Packets that came before the registration are announced too.
            announce = !packets_.empty();
        }
    }
    if (announce) SetEvent(event);
    return ERROR_SUCCESS;
}

DWORD InterfaceFile::ControlTransfer(const void* in, DWORD inSize, void* out, DWORD outSize,
                                     DWORD& returned) {
    if (in == nullptr) return ERROR_INVALID_PARAMETER;
    const auto input = std::span(static_cast<const std::uint8_t*>(in), inSize);
    // The setup packet is the first 8 bytes of the input; what follows is the data of a
    // host-to-device request.
    const auto setup = SetupPacket::FromBytes(input);
    if (!setup) return ERROR_INVALID_PARAMETER;
    std::vector<std::uint8_t> data;
    if (setup->DeviceToHost()) {
        // The caller's buffer must hold the full wLength even if the device answers with less: a
        // request for 255 bytes answered with 18 needs room for 255 and returns 18.
        if (outSize < setup->wLength) return ERROR_INSUFFICIENT_BUFFER;
        data.resize(setup->wLength);
    } else {
        // The input must carry exactly the announced data: a wLength of 4 needs an inSize of 12, a
        // wLength of 0 needs 8.
        if (inSize - 8 != setup->wLength) return ERROR_INVALID_PARAMETER;
        data.assign(input.begin() + 8, input.end());
    }
    std::size_t transferred = 0;
    UsbStatus status;
    {
        // Held for the whole transfer, so Close, which takes the same lock first, waits until the
        // request has ended.
        std::lock_guard lock(busMutex_);
        if (!bus_ || closed_) return ERROR_INVALID_HANDLE;
        const auto start = std::chrono::steady_clock::now();
        status = bus_->Control(*setup, data, transferred);
        if (contact_) {
            ControlSeen seen{*setup,
                             status,
                             {},
                             std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)};
            if (status == UsbStatus::Ok && setup->DeviceToHost()) {
                // Only what the device sent is kept; the rest of data is the zeros from resize.
                seen.answer.assign(data.begin(), data.begin() + transferred);
            }
            // Called under busMutex_: rank 10 is taken before the record's rank 70.
            contact_->Control(device_, std::move(seen));
        }
    }
    if (status != UsbStatus::Ok) return ToWin32(status);
    if (setup->DeviceToHost()) {
        std::copy_n(data.begin(), transferred, static_cast<std::uint8_t*>(out));
        returned = static_cast<DWORD>(transferred);
    }
    return ERROR_SUCCESS;
}

// The backend's CancelAll runs the callbacks of what it cancels (or gives
// up on) before it returns: it is called with no lock of ours held. Only the
// handle's own thread cancels and closes, so bus_ stays while it runs.
void InterfaceFile::CancelAll() {
    BusInterface* bus = nullptr;
    {
        std::lock_guard lock(busMutex_);
        bus = bus_.get();
    }
    if (!bus) return;
    bus->CancelAll();
    bool listened;
    {
        std::lock_guard lock(queueMutex_);
        listened = !events_.empty();
    }
    // The interrupt pipe is the driver's own, not the caller's: it runs on
    // for those who listen to it. With none (a handle about to close, an
    // identification) it stays stopped, so that closing has nothing more to
    // cancel and wait for.
    if (!listened) return;
    // OnInterrupt leaves a cancelled transfer unarmed, so the pipe is started again here;
    // ArmInterrupt does nothing if the handle has been closed.
    std::lock_guard lock(busMutex_);
    ArmInterrupt();
}

void InterfaceFile::Close() {
    BusInterface* bus = nullptr;
    {
        // From here on nothing starts: what runs is cancelled below.
        std::lock_guard lock(busMutex_);
        // Set under the lock, so a read or write that is just being submitted gets through first
        // and is then caught by CancelAll, and a later one sees the flag.
        closed_ = true;
        bus = bus_.get();
    }
    // A second call, such as the destructor's after an explicit Close, finds bus_ empty and ends
    // here.
    if (!bus) return;
    bus->CancelAll();
    // Declared outside the locked block, so the bus interface is destroyed after busMutex_ has
    // been released.
    std::unique_ptr<BusInterface> released;
    {
        std::lock_guard lock(busMutex_);
        released = std::move(bus_);
    }
}

}  // namespace tamby::driver
