#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/virtual_device.h"

// What a device model looks like to FunctionFS: the descriptor and string
// blocks its ep0 file takes, and which endpoint file (ep1, ep2, ...) carries
// which pipe of which interface. Linux only.

namespace tamby::sim {

enum class PipeKind { BulkIn, BulkOut, InterruptIn };

struct FunctionFsPipe {
    std::uint8_t interfaceNumber = 0;
    PipeKind kind = PipeKind::BulkIn;
    int file = 0;                       // epN
    std::uint16_t highSpeedPacket = 0;  // wMaxPacketSize at high speed
};

struct FunctionFsLayout {
    std::vector<std::uint8_t> descriptors;  // v2 format, full and high speed
    std::vector<std::uint8_t> strings;      // the interface strings, US English
    std::vector<FunctionFsPipe> pipes;      // in endpoint file order
};

// Describes the model's interfaces (in its order, numbered from 0 as
// FunctionFS numbers them) with their pipes and strings. Device-recipient
// requests reach the function too, as the model answers vendor requests
// addressed to the device. Throws std::invalid_argument for a model that
// FunctionFS cannot present (no interface, interface numbers that are not
// 0, 1, ... in order).
FunctionFsLayout DescribeForFunctionFs(const driver::VirtualDevice& model);

// A USB string as configfs and FunctionFS take it: UTF-8, no NUL.
std::string ToUtf8(const std::u16string& text);

// Bulk packet size at the given speed: 64 at full speed, the interface's
// own size at high speed.
std::uint16_t BulkPacketSize(const FunctionFsPipe& pipe, bool fullSpeed);

}  // namespace tamby::sim
