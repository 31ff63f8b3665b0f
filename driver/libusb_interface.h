#pragma once

#include <libusb.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "driver/bus.h"
#include "driver/libusb_bus.h"

namespace tamby::driver {

// A claimed interface with its own handle on the device: its transfers,
// the clearing of a halted pipe before the next transfer on it, and
// cancellation. Transfers finish on the bus's event thread; a halt is
// cleared there too, by a job the bus runs outside libusb's event handling.
// Destroying it cancels what runs, releases the claim and closes the handle.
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
    struct Pending;

    UsbStatus Submit(std::uint8_t type, std::uint8_t endpoint, std::uint8_t* buffer,
                     std::size_t size, bool zeroLengthPacket, unsigned timeoutMs,
                     TransferCallback done);
    void ClearHaltAndSubmit(Pending* pending);
    void CancelLocked();
    static void LIBUSB_CALL OnDone(libusb_transfer* transfer);
    void Finish(Pending* pending, UsbStatus status, std::size_t bytes);

    const std::shared_ptr<LibusbBus::Impl> bus_;
    const BusDeviceId device_;
    const UsbInterface interface_;
    libusb_device_handle* const handle_;

    std::mutex mutex_;  // lock rank 40 (driver/lock_ranks.h)
    std::condition_variable cv_;
    std::list<std::unique_ptr<Pending>> pending_;
    std::set<std::uint8_t> halted_;  // endpoints that stalled, until cleared
};

}  // namespace tamby::driver
