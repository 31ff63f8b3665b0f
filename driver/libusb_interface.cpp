// A claimed interface and its transfers. Contract: every transfer that
// started gets its callback once, on the bus's event thread; a send on a
// pipe that stalled waits for the halt to be cleared on the event thread
// (outside libusb's event handling, where synchronous calls are allowed);
// CancelAll returns once every callback has returned; the interface's lock
// (rank 40) is never held while a callback runs or a job is posted.
#include "driver/libusb_interface.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <utility>

#include "driver/device_profile.h"
#include "driver/driver_trace.h"
#include "driver/libusb_bus_impl.h"
#include "driver/libusb_status.h"

namespace tamby::driver {

using namespace libusb;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kControlTimeoutMs = static_cast<unsigned>(profile::kControlTimeout.count());
constexpr auto kBulkOutTimeoutMs = static_cast<unsigned>(profile::kBulkOutTimeout.count());
// Cancelling waits this long between looks, and traces when it takes longer
// than a second (the system ends cancelled transfers at once).
constexpr auto kCancelLook = std::chrono::milliseconds(100);
constexpr auto kCancelSlow = std::chrono::seconds(1);

}  // namespace

struct LibusbInterface::Pending {
    LibusbInterface* owner = nullptr;
    libusb_transfer* transfer = nullptr;
    TransferCallback done;
    bool submitted = false;  // false while it waits for a halt to be cleared
    bool cancelRequested = false;

    ~Pending() { libusb_free_transfer(transfer); }
};

LibusbInterface::LibusbInterface(std::shared_ptr<LibusbBus::Impl> bus, BusDeviceId device,
                                 const UsbInterface& interface, libusb_device_handle* handle)
    : bus_(std::move(bus)), device_(device), interface_(interface), handle_(handle) {}

LibusbInterface::~LibusbInterface() {
    CancelAll();
    const int result = libusb_release_interface(handle_, interface_.number);
    if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NO_DEVICE) {
        Failed("libusb_release_interface", result);
    }
    libusb_close(handle_);
    bus_->Forget(this, device_, interface_.number);
}

UsbStatus LibusbInterface::Control(const SetupPacket& setup, std::span<std::uint8_t> data,
                                   std::size_t& transferred) {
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

UsbStatus LibusbInterface::SubmitBulkIn(std::span<std::uint8_t> buffer, TransferCallback done) {
    return Submit(LIBUSB_TRANSFER_TYPE_BULK, interface_.bulkIn, buffer.data(), buffer.size(), false,
                  0, std::move(done));
}

UsbStatus LibusbInterface::SubmitBulkOut(std::span<const std::uint8_t> data, bool zeroLengthPacket,
                                         TransferCallback done) {
    // libusb only reads an outgoing buffer.
    return Submit(LIBUSB_TRANSFER_TYPE_BULK, interface_.bulkOut,
                  const_cast<std::uint8_t*>(data.data()), data.size(), zeroLengthPacket,
                  kBulkOutTimeoutMs, std::move(done));
}

UsbStatus LibusbInterface::SubmitInterruptIn(std::span<std::uint8_t> buffer,
                                             TransferCallback done) {
    return Submit(LIBUSB_TRANSFER_TYPE_INTERRUPT, interface_.interruptIn, buffer.data(),
                  buffer.size(), false, 0, std::move(done));
}

void LibusbInterface::CancelAll() {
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

void LibusbInterface::CancelForDeparture() {
    std::lock_guard lock(mutex_);
    CancelLocked();
}

bool LibusbInterface::HasTransfers() {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
}

UsbStatus LibusbInterface::Submit(std::uint8_t type, std::uint8_t endpoint, std::uint8_t* buffer,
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
void LibusbInterface::ClearHaltAndSubmit(Pending* pending) {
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

void LibusbInterface::CancelLocked() {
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

void LIBUSB_CALL LibusbInterface::OnDone(libusb_transfer* transfer) {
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
    self.Finish(pending, status, static_cast<std::size_t>(std::max(transfer->actual_length, 0)));
}

void LibusbInterface::Finish(Pending* pending, UsbStatus status, std::size_t bytes) {
    pending->done(status, bytes);
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const auto& p) { return p.get() == pending; });
    cv_.notify_all();
}

}  // namespace tamby::driver
