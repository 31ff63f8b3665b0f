#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "driver/usb_types.h"

// What the driver needs from a USB bus backend (the virtual bus in the
// process, or libusb for real devices). The driver above is the same for all.

namespace tamby::driver {

// Names one connection of a device: unique for the life of the process, so a
// device that leaves and comes back gets a new id.
using BusDeviceId = std::uint64_t;

struct BusDeviceInfo {
    BusDeviceId id = 0;
    // Where the system has it: its bus and its address on that bus.
    std::uint16_t busNumber = 0;
    std::uint8_t address = 0;
    UsbDeviceDescriptor descriptor;
    std::vector<UsbInterface> interfaces;
    // The configuration descriptor with everything under it, as the device
    // gives it (wTotalLength bytes); empty when the backend could not read it.
    std::vector<std::uint8_t> configuration;
};

// Told of arrivals and departures, on the backend's event thread. A device
// that leaves has already finished every transfer with NoDevice.
class BusListener {
public:
    virtual ~BusListener() = default;
    virtual void OnDeviceArrived(const BusDeviceInfo& device) = 0;
    virtual void OnDeviceLeft(BusDeviceId id) = 0;
    // A device that is present but that this process may not open (the
    // system's permissions). It is reported as arrived as well; opening it
    // fails.
    virtual void OnDeviceInaccessible(const BusDeviceInfo&) {}
};

// Called once per transfer, on the backend's event thread, with the bytes
// moved (also for a failure that moved some); for a cancelled transfer the
// system does not give back in time, from CancelAll itself.
using TransferCallback = std::function<void(UsbStatus status, std::size_t bytes)>;

// One claimed interface of a device. Destroying it releases the claim; cancel
// first, no transfer may be running then.
class BusInterface {
public:
    virtual ~BusInterface() = default;

    // A control transfer on the default pipe, finished before the call
    // returns. `data` is the data stage (in or out by the setup's direction,
    // at most wLength bytes are used); `transferred` its length.
    virtual UsbStatus Control(const SetupPacket& setup, std::span<std::uint8_t> data,
                              std::size_t& transferred) = 0;

    // Start transfers on the interface's pipes. The buffer stays valid until
    // the callback; a status other than Ok means it did not start and the
    // callback is never called. A bulk-out transfer whose length is a
    // multiple of the pipe's packet size is ended with a zero-length packet
    // when `zeroLengthPacket` is set.
    virtual UsbStatus SubmitBulkIn(std::span<std::uint8_t> buffer, TransferCallback done) = 0;
    virtual UsbStatus SubmitBulkOut(std::span<const std::uint8_t> data, bool zeroLengthPacket,
                                    TransferCallback done) = 0;
    virtual UsbStatus SubmitInterruptIn(std::span<std::uint8_t> buffer, TransferCallback done) = 0;

    // Finishes every running transfer with Cancelled (those already done keep
    // their outcome); returns after each callback has returned. Must not be
    // called from a transfer callback.
    virtual void CancelAll() = 0;
};

class Bus {
public:
    virtual ~Bus() = default;

    // Starts reporting to `listener`: every device present is reported as
    // arrived (on the event thread), then each later arrival and departure.
    // Stop() ends reporting; when it returns no listener call runs any more.
    virtual void Start(BusListener* listener) = 0;
    virtual void Stop() = 0;

    // Claims an interface of a present device: Busy when it is claimed
    // already (by this or another process), NoDevice when the device is gone.
    virtual UsbStatus Open(BusDeviceId device, std::uint8_t interfaceNumber,
                           std::unique_ptr<BusInterface>& claimed) = 0;
};

}  // namespace tamby::driver
