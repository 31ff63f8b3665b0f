/*
 * Reads ids, numbers and texts from an opened device and its driver through DeviceIoControl. Facts
 * the driver holds, such as string indexes and the interface number, have control codes of their
 * own; requests to the device travel as a setup packet inside IOCTL_CONTROL_TRANSFER. Answers land
 * in zeroed local buffers and are checked before they are decoded into the caller's variable.
 * Vendor numbers need an exact length, while texts take the length that arrived.
 */
#include "usb/device_queries.h"

#include <algorithm>
#include <array>

#include "compat/usb_driver_contract.h"
#include "compat/windows.h"
#include "usb/setup_packet.h"

namespace Torvin::USB {

namespace {

// Runs a driver request; `returned` is clamped to the buffer, whatever the
// driver claims.
bool Control(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
             DWORD& returned) {
    returned = 0;
    // No OVERLAPPED structure is passed, which relies on the driver completing its control codes
    // at once.
    const BOOL ok = DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, outSize,
                                    &returned, nullptr);
    returned = std::min(returned, outSize);
    return ok != FALSE;
}

bool ControlTransfer(HANDLE device, const SetupPacket& packet, void* out, DWORD outSize,
                     DWORD& returned) {
    const auto setup = packet.ToBytes();
    return Control(device, IOCTL_CONTROL_TRANSFER, setup.data(), setup.size(), out, outSize,
                   returned);
}

// Low byte first: bytes 34 12 give 0x1234.
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Each byte is widened before its shift; without that, a top byte of 0x80 or more would be shifted
// into the sign bit of an int.
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A vendor request whose answer counts only when it has exactly N bytes.
template <std::size_t N>
bool ExactAnswer(HANDLE device, const SetupPacket& packet, std::array<std::uint8_t, N>& answer) {
    DWORD returned = 0;
    // A successful call can still return too few bytes. Without the length check, a one-byte
    // answer to a word request would read as a valid number with a zero high byte.
    return ControlTransfer(device, packet, answer.data(), N, returned) && returned == N;
}

}  // namespace

bool QueryDeviceDescriptor(HANDLE device, std::uint16_t& vendorId, std::uint16_t& productId) {
    constexpr std::uint16_t kLength = tamby::usb::kDeviceDescriptorSize;
    std::array<std::uint8_t, kLength> descriptor{};
    DWORD returned = 0;
    const auto packet =
        DescriptorRequest(kDeviceToHost, tamby::usb::kDescriptorDevice, 0, kLength, 0);
    // idVendor and idProduct end at byte 12: a shorter answer has no ids.
    if (!ControlTransfer(device, packet, descriptor.data(), kLength, returned) || returned < 12) {
        return false;
    }
    vendorId = Le16(&descriptor[8]);
    productId = Le16(&descriptor[10]);
    return true;
}

// Takes three steps: the driver names the string's index, a 2-byte read gets the descriptor's
// total length from its first byte, and a second read asks for that many bytes.
bool QueryStringDescriptor(HANDLE device, DWORD indexControlCode, std::string& text) {
    std::uint8_t index = 0;
    DWORD returned = 0;
    if (!Control(device, indexControlCode, nullptr, 0, &index, 1, returned) || returned != 1) {
        return false;
    }
    std::array<std::uint8_t, 2> header{};
    if (!ControlTransfer(device,
                         DescriptorRequest(kDeviceToHost, tamby::usb::kDescriptorString, index, 2,
                                           tamby::usb::kLanguageEnglishUS),
                         header.data(), header.size(), returned)) {
        return false;
    }
    const std::uint16_t length =
        header[0] > kStringCapacity ? kStringCapacity - 1 : std::uint16_t{header[0]};
    std::array<std::uint8_t, kStringCapacity> descriptor{};
    if (!ControlTransfer(device,
                         DescriptorRequest(kDeviceToHost, tamby::usb::kDescriptorString, index,
                                           length, tamby::usb::kLanguageEnglishUS),
                         descriptor.data(), kStringCapacity, returned) ||
        returned == 0) {
        return false;
    }
    std::string result;
    // Bytes 0 and 1 are the descriptor's length and type, so the text starts at 2. The bytes 06 03
    // 41 00 42 00 give "AB"; a descriptor of only two bytes gives an empty text and still
    // succeeds.
    for (DWORD i = 2; i < returned; i += 2) result.push_back(static_cast<char>(descriptor[i]));
    text = std::move(result);
    return true;
}

bool QueryVendorWord(HANDLE device, std::uint8_t request, std::uint16_t& value) {
    std::array<std::uint8_t, 2> answer{};
    if (!ExactAnswer(device, VendorDeviceRequest(kDeviceToHost, request, 2, 0), answer)) {
        return false;
    }
    value = Le16(answer.data());
    return true;
}

bool QueryVendorDword(HANDLE device, std::uint8_t request, std::uint32_t& value) {
    std::array<std::uint8_t, 4> answer{};
    if (!ExactAnswer(device, VendorDeviceRequest(kDeviceToHost, request, 4, 0), answer)) {
        return false;
    }
    value = Le32(answer.data());
    return true;
}

// Same length rule as QueryVendorWord, but the packet addresses one interface instead of the whole
// device.
bool QueryInterfaceVendorWord(HANDLE device, std::uint8_t request, std::uint16_t interfaceNumber,
                              std::uint16_t& value) {
    std::array<std::uint8_t, 2> answer{};
    if (!ExactAnswer(device, VendorInterfaceRequest(kDeviceToHost, request, interfaceNumber, 2, 0),
                     answer)) {
        return false;
    }
    value = Le16(answer.data());
    return true;
}

bool QueryInterfaceDescription(HANDLE device, std::uint16_t interfaceNumber, std::string& text) {
    std::array<char, kStringCapacity> answer{};
    DWORD returned = 0;
    if (!ControlTransfer(
            device, VendorInterfaceRequest(kDeviceToHost, 6, interfaceNumber, kStringCapacity, 0),
            answer.data(), kStringCapacity, returned)) {
        return false;
    }
    // The explicit length keeps zero bytes inside the text. An empty answer succeeds here and
    // clears the text, whereas QueryStringDescriptor fails on one.
    text.assign(answer.data(), returned);
    return true;
}

bool QueryDriverName(HANDLE device, std::string& name) {
    std::array<char, kStringCapacity> answer{};
    DWORD returned = 0;
    if (!Control(device, IOCTL_GET_DRIVER_NAME, nullptr, 0, answer.data(), kStringCapacity,
                 returned)) {
        return false;
    }
    name.assign(answer.data(), returned);
    return true;
}

// Needs both bytes from the driver; the number can then address the interface requests above.
bool QueryInterfaceNumber(HANDLE device, std::uint16_t& interfaceNumber) {
    std::array<std::uint8_t, 2> answer{};
    DWORD returned = 0;
    if (!Control(device, IOCTL_GET_INTERFACE_NUMBER, nullptr, 0, answer.data(), 2, returned) ||
        returned != 2) {
        return false;
    }
    interfaceNumber = Le16(answer.data());
    return true;
}

}  // namespace Torvin::USB
