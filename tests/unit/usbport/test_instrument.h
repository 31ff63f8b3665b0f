#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/virtual_device.h"

namespace tamby::test {

// A small instrument for the virtual bus: one vendor-specific interface that
// identifies itself as the USB manager asks, records every bulk-out frame and
// answers it through `respond` (on the bus thread).
class TestInstrument : public driver::VirtualDevice {
public:
    struct Identity {
        std::uint16_t productId = 5;
        std::uint16_t interfaceFunction = 0;  // 0 Main, 1 Trace
        std::string productName = "Sorvel Tamby";
        std::uint32_t maxMessageSize = 4096;
        std::uint16_t version = 214;
        std::uint16_t build = 648;
    };

    explicit TestInstrument(Identity identity) : identity_(std::move(identity)) {}

    // Returns the frames to send back for one received frame.
    std::function<std::vector<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)> respond;

    // Sends one transfer to the host now (false when not connected).
    bool SendToHost(std::vector<std::uint8_t> transfer);
    std::vector<std::vector<std::uint8_t>> Received() const;

    driver::UsbDeviceDescriptor DeviceDescriptor() const override;
    std::vector<driver::UsbInterface> Interfaces() const override;
    std::optional<std::u16string> String(std::uint8_t index) const override;
    driver::UsbStatus ControlRequest(const driver::SetupPacket& setup,
                                     std::span<const std::uint8_t> dataOut,
                                     std::vector<std::uint8_t>& dataIn) override;
    void OnBulkOut(std::uint8_t interfaceNumber, std::span<const std::uint8_t> data) override;
    void OnConnected(driver::VirtualDeviceHost& host) override;
    void OnDisconnected() override;

private:
    const Identity identity_;
    mutable std::mutex mutex_;
    driver::VirtualDeviceHost* host_ = nullptr;
    std::vector<std::vector<std::uint8_t>> received_;
};

}  // namespace tamby::test
