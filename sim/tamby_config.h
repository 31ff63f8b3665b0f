#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/firmware_version.h"

// What a virtual Tamby is made of: its identity on USB, its store, its boot
// code, its display and how long a reboot keeps it off the bus.

namespace tamby::sim {

// Running modes, as CRpyVersion and vendor request 2 report them.
inline constexpr std::uint32_t kModeOS = 0;
inline constexpr std::uint32_t kModeTest = 1;
inline constexpr std::uint32_t kModeUpdate = 4;

// One field of the instrument's display, as the UI protocol describes it:
// kind 0 shows text; a param above 1 draws progress as a bar.
struct DisplayField {
    std::uint8_t kind = 0;
    std::uint8_t param = 0;
    std::uint8_t extra = 0;
};

struct TambyConfig {
    std::string serialNumber = "TB0001234";
    std::string interfaceDescription = "Tamby control and update";

    // The erasable store: where the update mode says it starts, how large it
    // is and how it erases.
    std::uint32_t storeAddress = 0x01000000;
    std::uint32_t storeSize = 8u << 20;
    std::uint32_t eraseBlockSize = 64u << 10;

    // Largest frame the instrument takes (vendor request 8); a longer
    // transfer from the host is dropped.
    std::uint32_t maxMessageSize = 16384;

    FirmwareVersion boot{105, 30};
    std::uint16_t buildKind = 0;     // vendor request 3: 0 Release, 1 Debug
    std::uint16_t hardwareRev = 2;   // vendor request 0
    std::uint16_t bootloaderId = 1;  // vendor request 1

    // The display the update mode offers through the UI protocol.
    bool displayEnabled = true;
    std::vector<DisplayField> displayFields{{0, 2, 0}, {0, 0, 0}};

    // How long a reboot keeps the instrument off the bus. Empty: it stays
    // away until its carrier brings it back (a test steps it).
    std::optional<std::chrono::milliseconds> rebootTime = std::chrono::milliseconds(1500);

    // Bytes per second of the link the instrument sits on; 0 for no limit.
    std::uint64_t linkRate = 0;

    // Its vendor control requests go unanswered (identification times out).
    bool controlSilent = false;
    // How late it answers each vendor control request.
    std::chrono::milliseconds controlDelay{0};
};

}  // namespace tamby::sim
