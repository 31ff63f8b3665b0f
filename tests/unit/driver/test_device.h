/*
 * Answers the driver's tests from fixed descriptors, strings and control replies, and keeps a copy
 * of what is sent on bulk-out. Connecting hands over the host, through which a test can queue
 * bulk-in data or interrupt packets; disconnecting takes it away again. One mutex guards both the
 * host pointer and the kept frames.
 */
#pragma once

#include <mutex>
#include <vector>

#include "driver/driver.h"
#include "driver/virtual_device.h"

namespace tamby::driver::test {

// A small device of the maker: a vendor-specific interface 0 with all three
// pipes and a HID-like interface 1 the driver must not expose.
class TestDevice : public VirtualDevice {
public:
    explicit TestDevice(std::uint16_t vendorId = kVendorId, std::uint16_t productId = 5)
        : vendorId_(vendorId), productId_(productId) {}

    UsbDeviceDescriptor DeviceDescriptor() const override {
        UsbDeviceDescriptor d;
        d.idVendor = vendorId_;
        d.idProduct = productId_;
        d.iManufacturer = 1;
        d.iProduct = 2;
        d.iSerialNumber = 3;
        return d;
    }
    std::vector<UsbInterface> Interfaces() const override {
        UsbInterface main;
        main.stringIndex = 4;
        // Makes a frame of 64 bytes exactly one whole packet.
        main.bulkPacketSize = 64;
        UsbInterface other;
        other.number = 1;
        other.interfaceClass = 0x03;
        return {main, other};
    }
    std::optional<std::u16string> String(std::uint8_t index) const override {
        switch (index) {
            case 1:
                return u"Morvath";
            case 2:
                return u"Tamby";
            case 3:
                return u"SN1";
            case 4:
                return u"Main";
        }
        return std::nullopt;
    }
    UsbStatus ControlRequest(const SetupPacket& setup, std::span<const std::uint8_t>,
                             std::vector<std::uint8_t>& dataIn) override {
        if (setup.bmRequestType == 0xC0 && setup.bRequest == 2) {
            dataIn = {4};  // one byte where two were asked
        } else if (setup.bmRequestType == 0xC0 && setup.bRequest == 4) {
            dataIn = {214, 0};
        } else if (setup.bmRequestType == 0xC1 && setup.bRequest == 6 && setup.wIndex == 0) {
            dataIn = {'o', 'k'};
        } else {
            // Vendor reads 2 and 4 of the device and 6 of interface 0 are answered above; what is
            // left, writes to the device included, stalls.
            return UsbStatus::Stall;
        }
        return UsbStatus::Ok;
    }
    void OnBulkOut(std::uint8_t, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        // Copied, as the span does not own its bytes.
        frames_.emplace_back(data.begin(), data.end());
    }
    void OnConnected(VirtualDeviceHost& host) override {
        std::lock_guard lock(mutex_);
        host_ = &host;
    }
    void OnDisconnected() override {
        std::lock_guard lock(mutex_);
        host_ = nullptr;
    }

    // Call it between OnConnected and OnDisconnected, since the pointer is null at other times.
    // The lock covers reading the pointer, not the use of the reference returned.
    VirtualDeviceHost& Host() {
        std::lock_guard lock(mutex_);
        return *host_;
    }
    std::vector<std::vector<std::uint8_t>> Frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    const std::uint16_t vendorId_;
    const std::uint16_t productId_;
    std::mutex mutex_;
    VirtualDeviceHost* host_ = nullptr;
    std::vector<std::vector<std::uint8_t>> frames_;
};

}  // namespace tamby::driver::test
