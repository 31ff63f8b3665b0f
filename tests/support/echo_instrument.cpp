/*
 * Plays the device side of a USB connection for tests, answering from fixed data and a few public
 * fields. Descriptors, strings and control answers are produced afresh on each call, while bulk
 * data goes back through the host pointer that OnConnected stores and OnDisconnected clears. The
 * mutex guards only that pointer; the public fields are read without it.
 */
#include "tests/support/echo_instrument.h"

#include <algorithm>
#include <array>

#include "driver/driver.h"

namespace tamby::test {

driver::UsbDeviceDescriptor EchoInstrument::DeviceDescriptor() const {
    driver::UsbDeviceDescriptor d;
    d.idVendor = driver::kVendorId;
    d.idProduct = 5;
    // These three indexes, and index 4 in MainInterface, must match the cases in String().
    d.iManufacturer = 1;
    d.iProduct = 2;
    d.iSerialNumber = 3;
    return d;
}

driver::UsbInterface EchoInstrument::MainInterface() {
    driver::UsbInterface main;
    main.stringIndex = 4;
    return main;
}

std::vector<driver::UsbInterface> EchoInstrument::Interfaces() const { return interfaces; }

std::optional<std::u16string> EchoInstrument::String(std::uint8_t index) const {
    switch (index) {
        case 1:
            return u"Sorvel";
        case 2:
            return u"Tamby";
        case 3:
            return serialNumber;
        case 4:
            return u"Main";
        default:
            return std::nullopt;
    }
}

driver::UsbStatus EchoInstrument::ControlRequest(const driver::SetupPacket& setup,
                                                 std::span<const std::uint8_t>,
                                                 std::vector<std::uint8_t>& in) {
    switch (setup.bRequest) {
        case 0:
        case 1:
        case 3:
        case 9:  // interface function 0
            in = {0, 0};
            break;
        case 2:
            in = modeAnswer;
            break;
        // Low byte first: 214 + 0 * 256 = 214, for OS 2.14.
        case 4:
            in = {214, 0};
            break;
        case 5:
            in = {7, 0};
            break;
        case 6:
            in = {'T', 'a', 'm', 'b', 'y', ' ', 'O', 'S'};
            break;
        // Four bytes, lowest first: the default 512 (0x200) goes out as 0, 2, 0, 0.
        case 8:
            in = {static_cast<std::uint8_t>(maxMessageSize),
                  static_cast<std::uint8_t>(maxMessageSize >> 8),
                  static_cast<std::uint8_t>(maxMessageSize >> 16),
                  static_cast<std::uint8_t>(maxMessageSize >> 24)};
            break;
        default:
            return driver::UsbStatus::Stall;
    }
    return driver::UsbStatus::Ok;
}

void EchoInstrument::OnBulkOut(std::uint8_t number, std::span<const std::uint8_t> data) {
    // Held until both answers are queued, so OnDisconnected cannot clear host_ halfway. The mutex
    // is not recursive: the queue calls must not re-enter this object on the same thread.
    std::lock_guard lock(mutex_);
    if (host_ == nullptr) return;
    if (!data.empty() && data[0] == '!') {
        // Zero-filled, so the packet is 16 bytes whatever arrives: "!ab" gives three bytes and
        // thirteen zeros, and a longer transfer is cut.
        std::array<std::uint8_t, 16> packet{};
        std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 16), packet.begin());
        host_->QueueInterrupt(number, packet);
    }
    host_->QueueBulkIn(number, {data.begin(), data.end()});
}

void EchoInstrument::OnConnected(driver::VirtualDeviceHost& host) {
    std::lock_guard lock(mutex_);
    host_ = &host;
}

void EchoInstrument::OnDisconnected() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
}

}  // namespace tamby::test
