#include "driver/virtual_device.h"

#include <algorithm>

namespace tamby::driver {
namespace {

void AppendEndpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint8_t type,
                    std::uint16_t packetSize, std::uint8_t interval) {
    if (address == 0) return;
    out.insert(out.end(),
               {7, kDescriptorEndpoint, address, type, static_cast<std::uint8_t>(packetSize),
                static_cast<std::uint8_t>(packetSize >> 8), interval});
}

std::vector<std::uint8_t> ConfigurationDescriptor(const std::vector<UsbInterface>& interfaces) {
    std::vector<std::uint8_t> out{
        9, kDescriptorConfiguration, 0, 0, static_cast<std::uint8_t>(interfaces.size()), 1, 0, 0x80,
        50};
    for (const UsbInterface& i : interfaces) {
        const auto endpoints =
            static_cast<std::uint8_t>((i.bulkIn != 0) + (i.bulkOut != 0) + (i.interruptIn != 0));
        // Pipes in a later setting: the settings before it have none.
        for (std::uint8_t alternate = 0; alternate < i.alternateSetting; ++alternate) {
            out.insert(out.end(),
                       {9, kDescriptorInterface, i.number, alternate, 0, i.interfaceClass,
                        i.interfaceSubClass, i.interfaceProtocol, i.stringIndex});
        }
        out.insert(out.end(),
                   {9, kDescriptorInterface, i.number, i.alternateSetting, endpoints,
                    i.interfaceClass, i.interfaceSubClass, i.interfaceProtocol, i.stringIndex});
        AppendEndpoint(out, i.bulkIn, 2, i.bulkPacketSize, 0);
        AppendEndpoint(out, i.bulkOut, 2, i.bulkPacketSize, 0);
        AppendEndpoint(out, i.interruptIn, 3, i.interruptPacketSize, 1);
    }
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

std::vector<std::uint8_t> StringDescriptor(const std::u16string& text) {
    // bLength is one byte: at most 126 code units fit.
    const std::size_t units = std::min<std::size_t>(text.size(), 126);
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * units), kDescriptorString};
    for (std::size_t i = 0; i < units; ++i) {
        out.push_back(static_cast<std::uint8_t>(text[i]));
        out.push_back(static_cast<std::uint8_t>(text[i] >> 8));
    }
    return out;
}

}  // namespace

UsbStatus AnswerControlRequest(VirtualDevice& device, const SetupPacket& setup,
                               std::span<const std::uint8_t> dataOut,
                               std::vector<std::uint8_t>& dataIn) {
    dataIn.clear();
    UsbStatus status = UsbStatus::Ok;
    if (setup.bmRequestType == 0x80 && setup.bRequest == kRequestGetDescriptor) {
        const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
        const auto index = static_cast<std::uint8_t>(setup.wValue);
        if (type == kDescriptorDevice) {
            const auto bytes = device.DeviceDescriptor().ToBytes();
            dataIn.assign(bytes.begin(), bytes.end());
        } else if (type == kDescriptorConfiguration && index == 0) {
            dataIn = ConfigurationDescriptor(device.Interfaces());
        } else if (type == kDescriptorString && index == 0) {
            dataIn = {4, kDescriptorString, kLanguageEnglishUS & 0xFF, kLanguageEnglishUS >> 8};
        } else if (type == kDescriptorString) {
            const auto text = device.String(index);
            if (!text) return UsbStatus::Stall;
            dataIn = StringDescriptor(*text);
        } else {
            return UsbStatus::Stall;
        }
    } else {
        status = device.ControlRequest(setup, dataOut, dataIn);
    }
    if (dataIn.size() > setup.wLength) dataIn.resize(setup.wLength);
    return status;
}

}  // namespace tamby::driver
