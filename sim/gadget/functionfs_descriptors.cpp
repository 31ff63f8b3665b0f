/*
 * Turns a device model into the two binary blocks FunctionFS reads from ep0, plus a table tying
 * endpoint files to pipes. One pass over the interfaces builds the full and high speed descriptors
 * side by side, collects the strings and numbers the endpoint files. The blocks are then put
 * together, each with a length field filled in last. The UTF-8 conversion serves the strings, and
 * the packet size lookup uses the same full speed constant as the descriptors, so the two agree.
 */
#include "sim/gadget/functionfs_descriptors.h"

#include <linux/usb/functionfs.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace tamby::sim {
namespace {

constexpr std::uint16_t kFullSpeedBulkPacket = 64;
constexpr std::uint16_t kFullSpeedMaxInterruptPacket = 64;
// One millisecond: in frames at full speed, as 2^(n-1) microframes at high speed.
constexpr std::uint8_t kFullSpeedInterval = 1;
// 2^(4-1) = 8 microframes of 125 microseconds.
constexpr std::uint8_t kHighSpeedInterval = 4;

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Overwrites four bytes that must already be there: indexing does not grow the vector.
void SetLe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

FunctionFsLayout DescribeForFunctionFs(const driver::VirtualDevice& model) {
    const std::vector<driver::UsbInterface> interfaces = model.Interfaces();
    if (interfaces.empty()) throw std::invalid_argument("the device has no interface");

    FunctionFsLayout layout;
    // Kept apart because the block takes all full speed descriptors before the high speed ones,
    // while the loop makes both at once.
    std::vector<std::uint8_t> speeds[2];  // full, high
    std::uint32_t count = 0;              // descriptors per speed
    std::vector<std::string> strings;
    int file = 0;
    for (std::size_t n = 0; n < interfaces.size(); ++n) {
        const driver::UsbInterface& i = interfaces[n];
        if (i.number != n) {
            throw std::invalid_argument("interface " + std::to_string(i.number) +
                                        " is not numbered in order from 0");
        }
        // The model's index is replaced by the text's position in `strings`, from 1. If the first
        // text found has index 5 in the model, it becomes 1; a missing text leaves 0, meaning no
        // string.
        std::uint8_t stringIndex = 0;
        if (i.stringIndex != 0) {
            if (const auto text = model.String(i.stringIndex)) {
                strings.push_back(ToUtf8(*text));
                stringIndex = static_cast<std::uint8_t>(strings.size());
            }
        }
        const auto endpoints =
            static_cast<std::uint8_t>((i.bulkIn != 0) + (i.bulkOut != 0) + (i.interruptIn != 0));
        for (auto& out : speeds) {
            driver::AppendInterfaceDescriptor(out, i, 0, endpoints, stringIndex);
        }
        ++count;
        // FunctionFS numbers the endpoint files in descriptor order, and the
        // controller chooses the addresses the host sees.
        auto add = [&](PipeKind kind, std::uint16_t highSpeedPacket) {
            // Counts on across interfaces, so that file numbers stay unique; the first is 1, as
            // ep0 is the control file.
            const auto number = static_cast<std::uint8_t>(++file);
            const bool in = kind != PipeKind::BulkOut;
            const auto address =
                static_cast<std::uint8_t>(number | (in ? usb::kEndpointDirectionIn : 0));
            // An interrupt packet of 512 bytes is declared as 64 at full speed, one of 16 stays
            // 16.
            if (kind == PipeKind::InterruptIn) {
                driver::AppendEndpointDescriptor(
                    speeds[0], address, usb::kTransferInterrupt,
                    std::min(highSpeedPacket, kFullSpeedMaxInterruptPacket), kFullSpeedInterval);
                driver::AppendEndpointDescriptor(speeds[1], address, usb::kTransferInterrupt,
                                                 highSpeedPacket, kHighSpeedInterval);
            } else {
                driver::AppendEndpointDescriptor(speeds[0], address, usb::kTransferBulk,
                                                 kFullSpeedBulkPacket, 0);
                driver::AppendEndpointDescriptor(speeds[1], address, usb::kTransferBulk,
                                                 highSpeedPacket, 0);
            }
            layout.pipes.push_back({i.number, kind, number, highSpeedPacket});
            ++count;
        };
        // The model's addresses only tell here whether a pipe exists. This order sets the file
        // numbers: with all three pipes, a first interface gets ep1, ep2 and ep3; without
        // bulk-out, its interrupt pipe is ep2.
        if (i.bulkIn != 0) add(PipeKind::BulkIn, i.bulkPacketSize);
        if (i.bulkOut != 0) add(PipeKind::BulkOut, i.bulkPacketSize);
        if (i.interruptIn != 0) add(PipeKind::InterruptIn, i.interruptPacketSize);
    }

    std::vector<std::uint8_t>& d = layout.descriptors;
    PutLe32(d, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    // Holds the place of the total length, known only at the end.
    PutLe32(d, 0);
    PutLe32(d, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    PutLe32(d, count);
    PutLe32(d, count);
    for (const auto& out : speeds) d.insert(d.end(), out.begin(), out.end());
    // The length includes the 20-byte header: one interface with two bulk pipes gives 20 + 2 * (9
    // + 7 + 7) = 66.
    SetLe32(d, 4, static_cast<std::uint32_t>(d.size()));

    std::vector<std::uint8_t>& s = layout.strings;
    PutLe32(s, FUNCTIONFS_STRINGS_MAGIC);
    PutLe32(s, 0);
    PutLe32(s, static_cast<std::uint32_t>(strings.size()));
    PutLe32(s, strings.empty() ? 0 : 1);  // both counts are zero, or neither
    if (!strings.empty()) {
        s.push_back(usb::kLanguageEnglishUS & 0xFF);
        s.push_back(usb::kLanguageEnglishUS >> 8);
        for (const std::string& text : strings) {
            s.insert(s.end(), text.begin(), text.end());
            s.push_back(0);
        }
    }
    SetLe32(s, 4, static_cast<std::uint32_t>(s.size()));
    return layout;
}

std::string ToUtf8(const std::u16string& text) {
    std::string out;
    for (const char16_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c < 0xE000) {
            out += '?';  // surrogates: no USB string of ours needs them
        } else {
            // Three bytes: U+20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // A NUL ends each string in the block, so one inside a text would split it and shift those
    // after it.
    out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
    return out;
}

std::uint16_t BulkPacketSize(const FunctionFsPipe& pipe, bool fullSpeed) {
    return fullSpeed ? kFullSpeedBulkPacket : pipe.highSpeedPacket;
}

}  // namespace tamby::sim
