#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/usb_types.h"

// The model of a USB device that lives in the process. It knows nothing of
// the carrier that connects it to a host (the virtual bus, or an emulated
// usbfs): the carrier calls the model, and the model reaches the host through
// VirtualDeviceHost.

namespace tamby::driver {

// What an endpoint does, as the device model sets it.
enum class EndpointMode {
    Normal,
    // Never ready: a transfer on it waits until the host gives up on it
    // (its timeout, a cancel) or the device leaves.
    Nak,
    // Answers STALL until the host clears the halt.
    Halted,
    // Interrupt-in: a packet at every poll of the host.
    Flooding,
};

// The carrier's side, given to the model while it is connected. Callable from
// any thread, including from inside the model's callbacks.
class VirtualDeviceHost {
public:
    virtual ~VirtualDeviceHost() = default;

    // Data for the host on an interface's bulk-in pipe, ready `delay` from
    // now (a device slow to answer; the carrier keeps the time, nobody waits
    // for it). One call is one transfer as the host sees it, in call order:
    // what is queued after a late transfer waits for it. A host read shorter
    // than the data gets the first part and the rest comes with the next
    // read. Dropped once the connection has ended.
    virtual void QueueBulkInAfter(std::chrono::milliseconds delay, std::uint8_t interfaceNumber,
                                  std::vector<std::uint8_t> data) = 0;
    void QueueBulkIn(std::uint8_t interfaceNumber, std::vector<std::uint8_t> data) {
        QueueBulkInAfter(std::chrono::milliseconds(0), interfaceNumber, std::move(data));
    }

    // One 16-byte packet on an interface's interrupt-in pipe.
    virtual void QueueInterrupt(std::uint8_t interfaceNumber,
                                const std::array<std::uint8_t, 16>& packet) = 0;

    // Leaves the host now (a reset or power-off). With `rejoinAfter`, the
    // device connects again after that delay, as a new connection.
    virtual void Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) = 0;

    // Puts one endpoint (by address) of an interface into `mode`. Set while
    // the model handles a bulk-out transfer, it applies to that transfer
    // already. A carrier that cannot present a mode ignores it.
    virtual void SetEndpointMode(std::uint8_t /*interfaceNumber*/, std::uint8_t /*endpoint*/,
                                 EndpointMode /*mode*/) {}
};

// A device model. The carrier calls it on one thread at a time.
class VirtualDevice {
public:
    virtual ~VirtualDevice() = default;

    virtual UsbDeviceDescriptor DeviceDescriptor() const = 0;
    virtual std::vector<UsbInterface> Interfaces() const = 0;
    // The configuration descriptor with its interfaces and endpoints, as
    // GET_DESCRIPTOR answers it; by default built from Interfaces().
    virtual std::vector<std::uint8_t> ConfigurationBytes() const;

    // String descriptor `index` (1 and up) as text; null: no such string
    // (the request stalls). Index 0, the language table, is answered by
    // AnswerControlRequest.
    virtual std::optional<std::u16string> String(std::uint8_t index) const = 0;

    // Whether every control request goes to ControlRequest, the standard
    // descriptor requests too (a model that answers them itself).
    virtual bool TakesEveryRequest() const { return false; }

    // A control request other than a standard descriptor request (any, for
    // a model that takes every request). `dataOut`
    // is the data stage of a host-to-device request; a device-to-host answer
    // goes into `dataIn` (cut to wLength by the carrier). Return Stall to
    // refuse the request, Timeout to leave it unanswered (the host's
    // transfer times out).
    virtual UsbStatus ControlRequest(const SetupPacket& setup,
                                     std::span<const std::uint8_t> dataOut,
                                     std::vector<std::uint8_t>& dataIn) = 0;
    // How late the device gives the answer of the request it has just
    // answered (a slow device); the carrier holds it back that long. One
    // later than the host's timeout is not taken.
    virtual std::chrono::milliseconds ControlDelay(const SetupPacket&) {
        return std::chrono::milliseconds(0);
    }

    // One whole bulk-out transfer from the host on an interface.
    virtual void OnBulkOut(std::uint8_t interfaceNumber, std::span<const std::uint8_t> data) = 0;

    // Connected to a host: `host` stays valid until OnDisconnected.
    virtual void OnConnected(VirtualDeviceHost& host) = 0;
    virtual void OnDisconnected() = 0;
};

// The configuration descriptor of a device with these interfaces (one
// configuration, bus-powered), each in the setting its pipes are in.
std::vector<std::uint8_t> BuildConfiguration(const std::vector<UsbInterface>& interfaces);

// Answers a control request as a device does: the standard GET_DESCRIPTOR
// requests (device, configuration with its interfaces and endpoints, string,
// language table) from the model's descriptors, everything else through the
// model's ControlRequest (every request, for a model that takes them all).
// The answer is cut to wLength.
UsbStatus AnswerControlRequest(VirtualDevice& device, const SetupPacket& setup,
                               std::span<const std::uint8_t> dataOut,
                               std::vector<std::uint8_t>& dataIn);

}  // namespace tamby::driver
