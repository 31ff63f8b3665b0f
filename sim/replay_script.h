#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/usb_types.h"
#include "sim/usbmon_capture.h"

// What a capture says the program asked and the instrument answered, in the
// order it happened: the script a recorded instrument plays back. Matched on
// what a program decides (setup packets, the data it sends) and answered
// with what the instrument gave; not on what differs from run to run (times,
// transfer ids, the addresses the bus hands out at each connection).

namespace tamby::sim {

// One connection of the instrument: what it was from its descriptors.
struct ReplayConnection {
    std::size_t frame = 0;                    // where it begins in the capture
    std::vector<std::uint8_t> device;         // its device descriptor
    std::vector<std::uint8_t> configuration;  // its configuration, whole
};

struct ReplayStep {
    enum class Kind {
        Control,     // the program's control request, and its answer
        BulkOut,     // a frame the program sent, and its outcome
        BulkIn,      // data the instrument sent on its bulk-in pipe
        Interrupt,   // an interrupt packet from it
        Leave,       // it left the bus (its transfers ended: no device)
        Connection,  // it came back, as `connection`
    };
    Kind kind = Kind::Control;
    std::size_t frame = 0;  // the submission's (a completion's for what the instrument sent)
    std::uint8_t endpoint = 0;
    driver::SetupPacket setup;
    std::vector<std::uint8_t> sent;  // the data stage to the device, or the frame
    driver::UsbStatus status = driver::UsbStatus::Ok;
    std::vector<std::uint8_t> answer;  // the data stage from the device, or its data
    std::size_t connection = 0;
    std::chrono::microseconds at{0};  // since the capture's first record

    bool FromProgram() const { return kind == Kind::Control || kind == Kind::BulkOut; }
};

struct ReplayScript {
    std::vector<ReplayConnection> connections;  // at least one
    std::vector<ReplayStep> steps;              // from the first connection on
};

// The script of a capture; null with `error` set when it has no instrument
// in it (no device and configuration descriptor), or what the program sent
// was not kept whole. Only the first device of the capture is played.
std::optional<ReplayScript> BuildScript(const std::vector<UsbmonRecord>& records,
                                        std::string& error);

// A control request a device answers the same in every connection and that
// no program's decision shapes: the descriptors the system reads when the
// device arrives (device and configuration), and the requests with which
// the system sets it up (address, configuration, interface, halts).
bool IsEnumerationRequest(const driver::SetupPacket& setup);

}  // namespace tamby::sim
