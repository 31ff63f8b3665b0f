// A claimed interface and its transfers. Contract: every transfer that
// started gets its callback once, on the bus's event thread, unless
// CancelAll gave up on it (then the callback came from CancelAll); a send on
// a pipe that stalled waits for the halt to be cleared on the event thread
// (outside libusb's event handling, where synchronous calls are allowed);
// CancelAll returns once every callback has returned, or after its deadline;
// the claim's lock (rank 40) is never held while a callback runs or a job is
// posted.
//
// Each transfer moves its data through a buffer of its own, copied to or
// from the caller's, so a transfer given up on may still end in the system
// after the caller has freed its buffer; the handle stays open until then.
#include "driver/libusb_interface.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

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
// How long CancelAll waits for cancelled transfers to come back before it
// gives up on them. The system ends a cancelled transfer at once; one that
// does not come back must not hold the window's thread, which a control
// request (500 ms) and a write (250 ms) already share within one second.
constexpr auto kCancelDeadline = std::chrono::milliseconds(200);
// A control transfer waited for beyond its own timeout (which libusb's
// event thread applies) before it is cancelled and reported as timed out:
// the wait ends even when that thread does not get to it.
constexpr auto kControlGrace = std::chrono::milliseconds(100);

}  // namespace

// What a control transfer's caller waits on; the transfer's callback may
// come after the caller has given up, so it owns this too.
struct ControlWait {
    std::mutex mutex;  // lock rank 70 (driver/lock_ranks.h): a leaf
    std::condition_variable changed;
    bool done = false;
    UsbStatus status = UsbStatus::Error;
    std::size_t bytes = 0;
    std::vector<std::uint8_t> data;  // what comes in
};

struct LibusbInterface::Pending {
    LibusbInterface* owner = nullptr;  // not used once given up on
    LibusbClaim* claim = nullptr;
    libusb_transfer* transfer = nullptr;
    TransferCallback done;
    std::vector<std::uint8_t> buffer;  // the transfer's own
    std::uint8_t* in = nullptr;        // the caller's buffer, for data coming in
    std::size_t offset = 0;            // where the data starts in `buffer` (after a setup packet)
    bool submitted = false;            // false while it waits for a halt to be cleared
    bool cancelRequested = false;
    bool finishing = false;  // its callback runs: CancelAll waits for it
    bool givenUp = false;    // CancelAll has returned without it

    ~Pending() { libusb_free_transfer(transfer); }
};

// What outlives the interface while the system still has transfers it gave
// up on.
struct LibusbClaim {
    libusb_device_handle* handle = nullptr;
    std::uint8_t number = 0;
    std::mutex mutex;  // lock rank 40 (driver/lock_ranks.h); guards the members below
    std::condition_variable changed;
    std::list<std::unique_ptr<LibusbInterface::Pending>> pending;
    std::set<std::uint8_t> halted;  // endpoints that stalled, until cleared
    bool released = false;          // the interface given back before the handle closes

    // Lock held; notifies under it, as the claim may go as soon as it is
    // released.
    void EraseLocked(const LibusbInterface::Pending* p) {
        std::erase_if(pending, [&](const auto& listed) { return listed.get() == p; });
        changed.notify_all();
    }
    // The system's claim is the handle's: released, another handle can
    // claim the interface; the system ends the released interface's
    // transfers.
    void Release() {
        if (std::exchange(released, true)) return;
        const int result = libusb_release_interface(handle, number);
        if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NO_DEVICE) {
            Failed("libusb_release_interface", result);
        }
    }
    void Close() {
        Release();
        libusb_close(handle);
    }
};

bool CloseLeftClaim(LibusbClaim& claim, bool force) {
    std::size_t left;
    {
        std::lock_guard lock(claim.mutex);
        left = claim.pending.size();
        if (left > 0 && !force) return false;
    }
    claim.Close();
    if (left > 0) {
        // With the handle closed neither libusb nor the system has them.
        Trace("libusb: interface %u closed with %zu transfer(s) given up on", claim.number, left);
        std::lock_guard lock(claim.mutex);
        claim.pending.clear();
    } else {
        Trace("libusb: interface %u closed after its last transfer came back", claim.number);
    }
    return true;
}

LibusbInterface::LibusbInterface(std::shared_ptr<LibusbBus::Impl> bus, BusDeviceId device,
                                 const UsbInterface& interface, libusb_device_handle* handle)
    : bus_(std::move(bus)),
      device_(device),
      interface_(interface),
      claim_(std::make_shared<LibusbClaim>()) {
    claim_->handle = handle;
    claim_->number = interface.number;
}

LibusbInterface::~LibusbInterface() {
    CancelAll();
    bus_->Forget(this, device_, interface_.number);
    bool idle;
    {
        std::lock_guard lock(claim_->mutex);
        idle = claim_->pending.empty();
    }
    if (idle) {
        claim_->Close();
    } else {
        // Given back now, not when the handle closes: the next open claims
        // the interface on a handle of its own, and would be refused while
        // this one holds it.
        claim_->Release();
        bus_->CloseLater(std::move(claim_));
    }
}

UsbStatus LibusbInterface::Control(const SetupPacket& setup, std::span<std::uint8_t> data,
                                   std::size_t& transferred) {
    transferred = 0;
    if (bus_->IsGone(device_)) return UsbStatus::NoDevice;
    const auto length =
        static_cast<std::uint16_t>(std::min<std::size_t>(setup.wLength, data.size()));
    const bool in = (setup.bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
    UsbStatus status = UsbStatus::Ok;
    if (bus_->OnEventThread()) {
        // Outside event handling (a job): the event thread may wait here.
        const int result = libusb_control_transfer(claim_->handle, setup.bmRequestType,
                                                   setup.bRequest, setup.wValue, setup.wIndex,
                                                   data.data(), length, kControlTimeoutMs);
        if (result >= 0) {
            transferred = static_cast<std::size_t>(result);
            return UsbStatus::Ok;
        }
        status = FromError(result);
    } else {
        // Submitted, and waited for on this thread, while the event thread
        // runs its callback: a synchronous call would have this thread handle
        // libusb's events, and run other interfaces' callbacks here.
        const auto wait = std::make_shared<ControlWait>();
        if (in) {
            wait->data.resize(length);
        } else {
            wait->data.assign(data.begin(), data.begin() + length);
        }
        Pending* submitted = nullptr;
        status = SubmitControl(setup, length, wait, submitted);
        if (status == UsbStatus::Ok) {
            std::unique_lock lock(wait->mutex);
            const auto deadline = Clock::now() + profile::kControlTimeout + kControlGrace;
            if (wait->changed.wait_until(lock, deadline, [&] { return wait->done; })) {
                status = wait->status;
                transferred = std::min<std::size_t>(wait->bytes, length);
                if (in) std::copy_n(wait->data.begin(), transferred, data.begin());
            } else {
                status = UsbStatus::Timeout;
            }
        }
        if (submitted != nullptr && status == UsbStatus::Timeout) {
            // Still with the system (unless it came back just now): cancelled,
            // and left to come back.
            std::lock_guard lock(claim_->mutex);
            const bool listed = std::any_of(claim_->pending.begin(), claim_->pending.end(),
                                            [&](const auto& p) { return p.get() == submitted; });
            if (listed && !submitted->cancelRequested) {
                submitted->cancelRequested = true;
                libusb_cancel_transfer(submitted->transfer);
            }
        }
        if (status == UsbStatus::Ok) return status;
    }
    Trace("libusb: control transfer %02x %02x %04x %04x %u failed: %s", setup.bmRequestType,
          setup.bRequest, setup.wValue, setup.wIndex, length, StatusName(status));
    return status;
}

UsbStatus LibusbInterface::SubmitControl(const SetupPacket& setup, std::uint16_t length,
                                         const std::shared_ptr<ControlWait>& wait,
                                         Pending*& submitted) {
    auto pending = std::make_unique<Pending>();
    pending->owner = this;
    pending->claim = claim_.get();
    pending->transfer = libusb_alloc_transfer(0);
    if (pending->transfer == nullptr) return UsbStatus::Error;
    pending->buffer.resize(LIBUSB_CONTROL_SETUP_SIZE + length);
    libusb_fill_control_setup(pending->buffer.data(), setup.bmRequestType, setup.bRequest,
                              setup.wValue, setup.wIndex, length);
    pending->offset = LIBUSB_CONTROL_SETUP_SIZE;
    if ((setup.bmRequestType & LIBUSB_ENDPOINT_IN) != 0) {
        pending->in = wait->data.data();
    } else {
        std::copy(wait->data.begin(), wait->data.end(),
                  pending->buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
    }
    pending->done = [wait](UsbStatus status, std::size_t bytes) {
        std::lock_guard lock(wait->mutex);
        wait->status = status;
        wait->bytes = bytes;
        wait->done = true;
        wait->changed.notify_all();
    };
    libusb_fill_control_transfer(pending->transfer, claim_->handle, pending->buffer.data(),
                                 &LibusbInterface::OnDone, pending.get(), kControlTimeoutMs);
    std::lock_guard lock(claim_->mutex);
    const int result = libusb_submit_transfer(pending->transfer);
    if (result != LIBUSB_SUCCESS) return Failed("libusb_submit_transfer", result);
    pending->submitted = true;
    submitted = pending.get();
    claim_->pending.push_back(std::move(pending));
    return UsbStatus::Ok;
}

UsbStatus LibusbInterface::SubmitBulkIn(std::span<std::uint8_t> buffer, TransferCallback done) {
    return Submit(LIBUSB_TRANSFER_TYPE_BULK, interface_.bulkIn, buffer.data(), buffer.size(), false,
                  0, std::move(done));
}

UsbStatus LibusbInterface::SubmitBulkOut(std::span<const std::uint8_t> data, bool zeroLengthPacket,
                                         TransferCallback done) {
    // Only read: it is copied to the transfer's own buffer.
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
    LibusbClaim& claim = *claim_;
    std::vector<TransferCallback> givenUp;
    {
        std::unique_lock lock(claim.mutex);
        const auto deadline = Clock::now() + kCancelDeadline;
        const auto waiting = [&] {
            return std::any_of(claim.pending.begin(), claim.pending.end(),
                               [](const auto& p) { return !p->givenUp; });
        };
        // A callback may start a new transfer while we wait: it is cancelled
        // on the next round.
        for (;;) {
            CancelLocked();
            if (!waiting()) return;
            if (claim.changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
        // Those whose callback runs are waited for (and what they start is
        // cancelled too); the others are given up on: their callback is
        // called now, and never again.
        claim.changed.wait(lock, [&] {
            return std::none_of(claim.pending.begin(), claim.pending.end(),
                                [](const auto& p) { return p->finishing; });
        });
        CancelLocked();
        for (const auto& p : claim.pending) {
            if (p->givenUp) continue;
            p->givenUp = true;
            givenUp.push_back(std::move(p->done));
        }
    }
    if (givenUp.empty()) return;
    Trace("libusb: %zu cancelled transfer(s) of interface %u not back after %lld ms: given up on",
          givenUp.size(), interface_.number, static_cast<long long>(kCancelDeadline.count()));
    const UsbStatus status = bus_->IsGone(device_) ? UsbStatus::NoDevice : UsbStatus::Cancelled;
    for (auto& done : givenUp) done(status, 0);
}

void LibusbInterface::CancelForDeparture() {
    std::lock_guard lock(claim_->mutex);
    CancelLocked();
}

bool LibusbInterface::HasTransfers() {
    std::lock_guard lock(claim_->mutex);
    return !claim_->pending.empty();
}

UsbStatus LibusbInterface::Submit(std::uint8_t type, std::uint8_t endpoint, std::uint8_t* buffer,
                                  std::size_t size, bool zeroLengthPacket, unsigned timeoutMs,
                                  TransferCallback done) {
    if (endpoint == 0 || size > static_cast<std::size_t>(INT32_MAX)) return UsbStatus::Error;
    if (bus_->IsGone(device_)) return UsbStatus::NoDevice;
    auto pending = std::make_unique<Pending>();
    pending->owner = this;
    pending->claim = claim_.get();
    pending->transfer = libusb_alloc_transfer(0);
    if (pending->transfer == nullptr) return UsbStatus::Error;
    pending->done = std::move(done);
    if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) {
        pending->buffer.resize(size);
        pending->in = buffer;
    } else {
        pending->buffer.assign(buffer, buffer + size);
    }
    libusb_transfer* t = pending->transfer;
    t->dev_handle = claim_->handle;
    t->endpoint = endpoint;
    t->type = type;
    t->timeout = timeoutMs;
    t->buffer = pending->buffer.data();
    t->length = static_cast<int>(size);
    t->callback = &LibusbInterface::OnDone;
    t->user_data = pending.get();
    if (zeroLengthPacket) t->flags |= LIBUSB_TRANSFER_ADD_ZERO_PACKET;

    Pending* waiting = nullptr;
    {
        // Held until the record is listed, so the callback always finds it.
        std::lock_guard lock(claim_->mutex);
        if (claim_->halted.contains(endpoint)) {
            // The pipe stalled: its halt is cleared on the event thread
            // first. The record is listed, so the claim stays for the job.
            waiting = pending.get();
        } else {
            const int result = libusb_submit_transfer(t);
            if (result != LIBUSB_SUCCESS) return Failed("libusb_submit_transfer", result);
            pending->submitted = true;
        }
        claim_->pending.push_back(std::move(pending));
    }
    // Posted unlocked: the bus takes its own lock, which ranks below ours.
    if (waiting != nullptr) {
        bus_->Post([claim = claim_, waiting] { ClearHaltAndSubmit(waiting); });
    }
    return UsbStatus::Ok;
}

// On the event thread, outside event handling. The record is listed, so its
// claim is alive, and so is its interface until the record is given up on.
void LibusbInterface::ClearHaltAndSubmit(Pending* pending) {
    LibusbClaim& claim = *pending->claim;
    const std::uint8_t endpoint = pending->transfer->endpoint;
    bool halted;
    {
        std::lock_guard lock(claim.mutex);
        if (pending->givenUp) return claim.EraseLocked(pending);
        halted = claim.halted.erase(endpoint) > 0;
    }
    // Not under the lock: libusb handles events meanwhile, and callbacks
    // take it.
    int result = LIBUSB_SUCCESS;
    if (halted) {
        result = libusb_clear_halt(claim.handle, endpoint);
        if (result == LIBUSB_SUCCESS) {
            Trace("libusb: halt of endpoint 0x%02x cleared", endpoint);
        } else {
            Failed("libusb_clear_halt", result);
        }
    }
    bool cancelled;
    {
        std::lock_guard lock(claim.mutex);
        if (pending->givenUp) return claim.EraseLocked(pending);
        cancelled = pending->cancelRequested;
        if (!cancelled && result == LIBUSB_SUCCESS) {
            result = libusb_submit_transfer(pending->transfer);
            if (result == LIBUSB_SUCCESS) {
                pending->submitted = true;
                return;
            }
            Failed("libusb_submit_transfer", result);
        }
        pending->finishing = true;
    }
    LibusbInterface& self = *pending->owner;
    UsbStatus status = FromError(result);
    if (cancelled)
        status = self.bus_->IsGone(self.device_) ? UsbStatus::NoDevice : UsbStatus::Cancelled;
    self.Finish(pending, status, 0);
}

void LibusbInterface::CancelLocked() {
    for (const auto& pending : claim_->pending) {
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
    LibusbClaim& claim = *pending->claim;
    UsbStatus status = FromTransferStatus(transfer->status);
    {
        std::lock_guard lock(claim.mutex);
        // The default pipe's stall ends with its request.
        if (status == UsbStatus::Stall && transfer->endpoint != 0) {
            claim.halted.insert(transfer->endpoint);
        }
        if (pending->givenUp) return claim.EraseLocked(pending);
        pending->finishing = true;
    }
    LibusbInterface& self = *pending->owner;
    if (status != UsbStatus::Ok && self.bus_->IsGone(self.device_)) {
        status = UsbStatus::NoDevice;
    }
    if (status != UsbStatus::Ok && status != UsbStatus::Cancelled &&
        status != UsbStatus::NoDevice && transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL) {
        Trace("libusb: %s transfer on endpoint 0x%02x (%d of %d bytes) ended with %s",
              PipeName(transfer->type, transfer->endpoint), transfer->endpoint,
              transfer->actual_length, transfer->length, TransferStatusName(transfer->status));
    }
    self.Finish(pending, status, static_cast<std::size_t>(std::max(transfer->actual_length, 0)));
}

// The record is finishing, so CancelAll waits for it.
void LibusbInterface::Finish(Pending* pending, UsbStatus status, std::size_t bytes) {
    bytes = std::min(bytes, pending->buffer.size() - pending->offset);
    if (pending->in != nullptr && bytes > 0)
        std::memcpy(pending->in, pending->buffer.data() + pending->offset, bytes);
    pending->done(status, bytes);
    std::lock_guard lock(claim_->mutex);
    claim_->EraseLocked(pending);
}

}  // namespace tamby::driver
