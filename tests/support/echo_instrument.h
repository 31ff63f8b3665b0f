#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/virtual_device.h"

namespace tamby::test {

// A small instrument for the USB layer's tests: product 5 with one
// vendor-specific "Main" interface, OS 2.14 build 7. It echoes every
// bulk-out transfer on bulk-in; a transfer starting with '!' also sends its
// first 16 bytes as an interrupt packet. Set the answers before plugging it.
class EchoInstrument : public driver::VirtualDevice {
public:
    std::u16string serialNumber = u"TB-42";
    std::vector<std::uint8_t> modeAnswer = {0, 0};  // vendor request 2: the OS mode
    std::uint32_t maxMessageSize = 512;              // vendor request 8
    // "Main": number 0, bulk 0x81 and 0x01, interrupt 0x82 of 16 bytes.
    std::vector<driver::UsbInterface> interfaces = {MainInterface()};

    driver::UsbDeviceDescriptor DeviceDescriptor() const override;
    std::vector<driver::UsbInterface> Interfaces() const override;
    std::optional<std::u16string> String(std::uint8_t index) const override;
    driver::UsbStatus ControlRequest(const driver::SetupPacket& setup,
                                     std::span<const std::uint8_t> out,
                                     std::vector<std::uint8_t>& in) override;
    void OnBulkOut(std::uint8_t number, std::span<const std::uint8_t> data) override;
    void OnConnected(driver::VirtualDeviceHost& host) override;
    void OnDisconnected() override;

private:
    static driver::UsbInterface MainInterface();

    std::mutex mutex_;
    driver::VirtualDeviceHost* host_ = nullptr;
};

}  // namespace tamby::test
