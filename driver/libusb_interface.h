#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "driver/bus.h"
#include "driver/libusb_bus.h"

namespace tamby::driver {

struct LibusbClaim;
struct ControlWait;

// A claimed interface with its own handle on the device: its transfers,
// the clearing of a halted pipe before the next transfer on it, and
// cancellation. Transfers finish on the bus's event thread; a halt is
// cleared there too, by a job the bus runs outside libusb's event handling.
// Destroying it cancels what runs, releases the claim and closes the handle;
// while the system still holds transfers it gave up on, the bus closes the
// handle later (LibusbClaim).
class LibusbInterface : public BusInterface {
public:
    LibusbInterface(std::shared_ptr<LibusbBus::Impl> bus, BusDeviceId device,
                    const UsbInterface& interface, libusb_device_handle* handle);
    ~LibusbInterface() override;

    UsbStatus Control(const SetupPacket& setup, std::span<std::uint8_t> data,
                      std::size_t& transferred) override;
    UsbStatus SubmitBulkIn(std::span<std::uint8_t> buffer, TransferCallback done) override;
    UsbStatus SubmitBulkOut(std::span<const std::uint8_t> data, bool zeroLengthPacket,
                            TransferCallback done) override;
    UsbStatus SubmitInterruptIn(std::span<std::uint8_t> buffer, TransferCallback done) override;
    void CancelAll() override;

    // From the event thread when the device has left: the transfers finish
    // with NoDevice.
    void CancelForDeparture();
    bool HasTransfers();

private:
    friend struct LibusbClaim;
    struct Pending;

    UsbStatus Submit(std::uint8_t type, std::uint8_t endpoint, std::uint8_t* buffer,
                     std::size_t size, bool zeroLengthPacket, unsigned timeoutMs,
                     TransferCallback done);
    UsbStatus SubmitControl(const SetupPacket& setup, std::uint16_t length,
                            const std::shared_ptr<ControlWait>& wait, Pending*& submitted);
    static void ClearHaltAndSubmit(Pending* pending);
    void CancelLocked();
    static void LIBUSB_CALL OnDone(libusb_transfer* transfer);
    void Finish(Pending* pending, UsbStatus status, std::size_t bytes);

    const std::shared_ptr<LibusbBus::Impl> bus_;
    const BusDeviceId device_;
    const UsbInterface interface_;
    std::shared_ptr<LibusbClaim> claim_;  // the handle, the transfers and their lock
};

// Closes a claim whose interface is gone once the transfers the system
// still had have come back (they all do when the device leaves), or at once
// where `force` (the bus stops: closing the handle makes the system drop
// them). Returns whether it closed it. On the bus's event thread, or after
// it has stopped.
bool CloseLeftClaim(LibusbClaim& claim, bool force);

}  // namespace tamby::driver
