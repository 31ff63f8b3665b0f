/*
 * Builds the bytes a virtual USB device gives for standard descriptor requests and passes all
 * other control requests to the device model. AnswerControlRequest picks the descriptor by type
 * and index; for a configuration it calls ConfigurationBytes, whose default turns the model's
 * Interfaces() into bytes through BuildConfiguration. Nothing is cached, so each request shows the
 * model's present descriptors.
 */
#include "driver/virtual_device.h"

#include <algorithm>

namespace tamby::driver {
namespace {

// Address 0 marks a pipe the interface does not have. BuildConfiguration counts endpoints by the
// same test, and the two must agree or the host would parse a wrong number of endpoints.
void AppendEndpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint8_t type,
                    std::uint16_t packetSize, std::uint8_t interval) {
    if (address != 0) AppendEndpointDescriptor(out, address, type, packetSize, interval);
}

}  // namespace

std::vector<std::uint8_t> BuildConfiguration(const std::vector<UsbInterface>& interfaces) {
    // Bytes 2 and 3 hold the total length and stay 0 until everything is appended. The last byte
    // counts in units of 2 mA, so 50 asks for 100 mA.
    std::vector<std::uint8_t> out{usb::kConfigurationDescriptorSize,
                                  usb::kDescriptorConfiguration,
                                  0,
                                  0,
                                  static_cast<std::uint8_t>(interfaces.size()),
                                  1,
                                  0,
                                  0x80,
                                  50};
    for (const UsbInterface& i : interfaces) {
        const auto endpoints =
            static_cast<std::uint8_t>((i.bulkIn != 0) + (i.bulkOut != 0) + (i.interruptIn != 0));
        // Pipes in a later setting: the settings before it have none.
        for (std::uint8_t alternate = 0; alternate < i.alternateSetting; ++alternate) {
            // With alternateSetting 2, settings 0 and 1 are written without endpoints, then
            // setting 2 with them.
            AppendInterfaceDescriptor(out, i, alternate, 0, i.stringIndex);
        }
        AppendInterfaceDescriptor(out, i, i.alternateSetting, endpoints, i.stringIndex);
        AppendEndpoint(out, i.bulkIn, usb::kTransferBulk, i.bulkPacketSize, 0);
        AppendEndpoint(out, i.bulkOut, usb::kTransferBulk, i.bulkPacketSize, 0);
        AppendEndpoint(out, i.interruptIn, usb::kTransferInterrupt, i.interruptPacketSize, 1);
    }
    // Low byte first, as USB stores it: a total of 300 (0x012C) becomes 0x2C, 0x01.
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

std::vector<std::uint8_t> VirtualDevice::ConfigurationBytes() const {
    return BuildConfiguration(Interfaces());
}

namespace {

std::vector<std::uint8_t> StringDescriptor(const std::u16string& text) {
    // bLength is one byte: at most 126 code units fit.
    const std::size_t units = std::min<std::size_t>(text.size(), 126);
    // At the limit this is 2 + 2 * 126 = 254; one more unit would make 256, which wraps to 0 in a
    // byte.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * units), usb::kDescriptorString};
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
    if (device.TakesEveryRequest()) {
        status = device.ControlRequest(setup, dataOut, dataIn);
    } else if (setup.bmRequestType == usb::kRequestDeviceToHost &&
               setup.bRequest == usb::kRequestGetDescriptor) {
        // wValue holds the type above the index: 0x0302 asks for string 2.
        const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
        const auto index = static_cast<std::uint8_t>(setup.wValue);
        if (type == usb::kDescriptorDevice) {
            const auto bytes = device.DeviceDescriptor().ToBytes();
            dataIn.assign(bytes.begin(), bytes.end());
        } else if (type == usb::kDescriptorConfiguration && index == 0) {
            // A configuration index other than 0 falls through to the stall below, as there is
            // just one configuration.
            dataIn = device.ConfigurationBytes();
        } else if (type == usb::kDescriptorString && index == 0) {
            dataIn = {4, usb::kDescriptorString, usb::kLanguageEnglishUS & 0xFF,
                      usb::kLanguageEnglishUS >> 8};
        } else if (type == usb::kDescriptorString) {
            const auto text = device.String(index);
            if (!text) return UsbStatus::Stall;
            dataIn = StringDescriptor(*text);
        } else {
            return UsbStatus::Stall;
        }
    } else {
        status = device.ControlRequest(setup, dataOut, dataIn);
    }
    // A host may ask for only the first 9 bytes of a configuration to learn its total length; a
    // shorter answer is not padded.
    if (dataIn.size() > setup.wLength) dataIn.resize(setup.wLength);
    return status;
}

}  // namespace tamby::driver
