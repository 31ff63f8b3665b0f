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
#include "sim/configfs_gadget.h"
#include "sim/functionfs_descriptors.h"

// Presents a device model on a real USB device controller through configfs
// and FunctionFS, so that any host (this machine through dummy_hcd, or a PC
// on the cable of a board's device-mode port) sees it as USB hardware:
// descriptors and strings from the model, control requests on ep0 answered
// by it (a refusal stalls), bulk-out transfers handed to it, its bulk-in
// frames and interrupt packets sent, and its departures carried out as an
// unbind of the controller, followed by a bind after the delay it asks for.
//
// One thread of its own does all of it: it owns the FunctionFS files, waits
// on ep0, on asynchronous I/O completions and on a timer, and is the only
// one that calls the model. Needs root. Linux only.

namespace tamby::sim {

class FunctionFsCarrier final : public driver::VirtualDeviceHost {
public:
    struct Options {
        std::string gadgetName = "tamby";
        std::string udc;  // empty: the first controller in /sys/class/udc
        std::string functionFsDir = "/run/tamby-gadget";
        // Lines about what happens on the link: binds, enables, refusals,
        // I/O errors. Called on the carrier's thread.
        std::function<void(const std::string&)> trace;
        // Called on the carrier's thread right after each bind.
        std::function<void()> onPlugged;
    };

    // Sets up the gadget (unplugged); throws std::runtime_error when the
    // machine cannot present it.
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
    void QueueBulkIn(std::uint8_t interfaceNumber, std::vector<std::uint8_t> data) override;
    void QueueInterrupt(std::uint8_t interfaceNumber,
                        const std::array<std::uint8_t, 16>& packet) override;
    void Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) override;

private:
    class Loop;

    struct Command {
        enum class Kind { Plug, Unplug, Leave, BulkIn, Interrupt, Stop } kind;
        std::uint8_t interfaceNumber = 0;
        std::vector<std::uint8_t> data{};
        std::optional<std::chrono::milliseconds> rejoinAfter{};
        std::uint64_t connection = 0;  // Leave, BulkIn, Interrupt: the model's connection
    };
    void Post(Command command);

    std::string udc_;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
};

}  // namespace tamby::sim
