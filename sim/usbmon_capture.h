#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/usb_types.h"

// A capture of USB traffic in the format of the Linux kernel's USB monitor
// (pcap link type 220, usbmon's 64-byte header before each record's data),
// read back record by record. Every byte of it is outside input: each field
// is bounded by the bytes the record has.

namespace tamby::sim {

struct UsbmonRecord {
    std::size_t frame = 0;  // its place in the capture, from 1 (as Wireshark counts)
    std::uint64_t id = 0;   // shared by a transfer's submission and completion
    char type = 0;          // 'S' submission, 'C' completion, 'E' error
    enum class Transfer : std::uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };
    Transfer transfer = Transfer::Control;
    std::uint8_t endpoint = 0;  // with the direction bit
    std::uint8_t device = 0;    // its address on the bus
    std::uint16_t bus = 0;
    std::optional<driver::SetupPacket> setup;  // a control submission's
    std::int32_t status = 0;                   // the kernel's: 0, or minus an errno
    std::uint32_t length = 0;                  // asked for (S) or moved (C)
    std::vector<std::uint8_t> data;
    bool cut = false;               // the capture kept less of the data than it moved
    std::int64_t microseconds = 0;  // its time
};

// One record from the bytes that follow a pcap record header; null, with
// `error` set, unless they hold a whole usbmon header.
std::optional<UsbmonRecord> ParseUsbmonRecord(std::span<const std::uint8_t> bytes,
                                              std::string& error);

// Every record of a capture file (or of an open stream, which is closed);
// null with `error` set when it is not a usbmon capture or cannot be read.
std::optional<std::vector<UsbmonRecord>> ReadCapture(const std::string& path, std::string& error);
std::optional<std::vector<UsbmonRecord>> ReadCapture(std::FILE* stream, std::string& error);

// The outcome a usbmon status stands for.
driver::UsbStatus StatusOf(std::int32_t status);

}  // namespace tamby::sim
