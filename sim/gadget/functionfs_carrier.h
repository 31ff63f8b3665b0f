#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/virtual_device.h"
#include "sim/gadget/configfs_gadget.h"
#include "sim/gadget/functionfs_descriptors.h"
#include "sim/gadget/instance_lock.h"

// Presents a device model on a real USB device controller through configfs
// and FunctionFS, so that any host (this machine through dummy_hcd, or a PC
// on the cable of a board's device-mode port) sees it as USB hardware:
// descriptors and strings from the model, control requests on ep0 answered
// by it (a refusal stalls; a request it leaves unanswered is left to time
// out on the host), bulk-out transfers handed to it, its bulk-in frames (late
// ones when it asks) and interrupt packets sent, and its departures carried
// out as an unbind of the
// controller, followed by a bind after the delay it asks for. The endpoint
// modes it sets are presented as FunctionFS can: a halt by I/O in the wrong
// direction on the endpoint's file (the host clears it), a NAK by not
// reading the bulk-out endpoint, a flood by a packet always queued on the
// interrupt-in endpoint. A bulk-out transfer has been taken on the wire by
// the time the model sees it: a halt or NAK it sets then holds from the next
// transfer on.
//
// One instance per controller: the gadget, its FunctionFS mount and its
// lock are named after the controller, all from one safe form of its name
// (PlacesFor), and a second instance on the same controller is refused (ControllerInUse) before it
// touches anything. A bind that fails (the controller busy or gone for a while, as after a reboot
// cycle of a board) is tried again, a bounded number of times, each failure traced.
//
// One thread of its own does all of it: it owns the FunctionFS files, waits
// on ep0, on asynchronous I/O completions and on its timers (the rejoin or
// next bind, the model's late answers, the hold of ep0 over a request left
// unanswered), and is the only one that calls the model. Nothing on it
// sleeps: a stop request ends it at once. Needs root. Linux only.

namespace tamby::sim {

class FunctionFsCarrier final : public driver::VirtualDeviceHost {
public:
    struct Options {
        std::string udc;  // empty: the first controller in /sys/class/udc
        // The longest bulk-out transfer the model takes whole (its largest
        // frame): the read buffer is made this large.
        std::size_t largestBulkOut = 64 * 1024;
        // Lines about what happens on the link: binds, enables, refusals,
        // I/O errors. Called on the carrier's thread.
        std::function<void(const std::string&)> trace;
        // Called on the carrier's thread right after each bind.
        std::function<void()> onPlugged;
    };

    // Sets up the gadget (unplugged); throws ControllerInUse when another
    // instance runs on the controller, std::runtime_error when the machine
    // cannot present it.
    FunctionFsCarrier(std::shared_ptr<driver::VirtualDevice> model, Options options);
    // Unplugs and removes the gadget.
    ~FunctionFsCarrier() override;

    FunctionFsCarrier(const FunctionFsCarrier&) = delete;
    FunctionFsCarrier& operator=(const FunctionFsCarrier&) = delete;

    const std::string& Udc() const { return udc_; }

    // Cable in and out, from any thread; asynchronous. Plug calls off a
    // return the model asked for and connects now; Unplug calls it off too.
    void Plug();
    void Unplug();

    // driver::VirtualDeviceHost
    void QueueBulkInAfter(std::chrono::milliseconds delay, std::uint8_t interfaceNumber,
                          std::vector<std::uint8_t> data) override;
    void QueueInterrupt(std::uint8_t interfaceNumber,
                        const std::array<std::uint8_t, 16>& packet) override;
    void Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) override;
    void SetEndpointMode(std::uint8_t interfaceNumber, std::uint8_t endpoint,
                         driver::EndpointMode mode) override;

private:
    class Loop;

    struct Command {
        enum class Kind { Plug, Unplug, Leave, BulkIn, Interrupt, Mode, Stop } kind;
        std::uint8_t interfaceNumber = 0;
        std::vector<std::uint8_t> data{};
        // Leave: when it comes back (never: empty); BulkIn: its delay.
        std::optional<std::chrono::milliseconds> after{};
        std::uint64_t connection = 0;  // Leave, BulkIn, Interrupt, Mode: the model's connection
        std::uint8_t endpoint = 0;     // Mode
        driver::EndpointMode mode = driver::EndpointMode::Normal;
    };
    void Post(Command command);

    std::string udc_;
    std::unique_ptr<InstanceLock> lock_;  // outlives the loop and its gadget
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace tamby::sim
