/*
 * Plays the device side of a USB connection for tests. Descriptor, string and vendor control
 * requests are answered from identity_, which is const and so read without a lock. host_ and
 * received_ are guarded by mutex_, because the test and the bus may use them from different
 * threads. Sending works only between OnConnected and OnDisconnected; frames that arrive are
 * recorded regardless.
 */
#include "tests/unit/usbport/test_instrument.h"

#include "driver/driver.h"

namespace tamby::test {

namespace {
constexpr std::uint8_t kInterface = 0;

// Appends the low byte first and leaves what is already in `out`: 4096 in 4 bytes becomes 00 10 00
// 00. `bytes` may be at most 4, since a shift by 32 is undefined.
void PutLE(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
}  // namespace

bool TestInstrument::SendToHost(std::vector<std::uint8_t> transfer) {
    std::lock_guard lock(mutex_);
    if (!host_) return false;
    // Queued under the lock, so OnDisconnected cannot clear host_ between the check and this call.
    host_->QueueBulkIn(kInterface, std::move(transfer));
    return true;
}

std::vector<std::vector<std::uint8_t>> TestInstrument::Received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

driver::UsbDeviceDescriptor TestInstrument::DeviceDescriptor() const {
    driver::UsbDeviceDescriptor d;
    d.idVendor = driver::kVendorId;
    d.idProduct = identity_.productId;
    // String indexes, not text: String() resolves 1 to 3 here and 4 for the interface, so both
    // places must change together.
    d.iManufacturer = 1;
    d.iProduct = 2;
    d.iSerialNumber = 3;
    return d;
}

std::vector<driver::UsbInterface> TestInstrument::Interfaces() const {
    driver::UsbInterface main;
    main.number = kInterface;
    main.stringIndex = 4;
    return {main};
}

std::optional<std::u16string> TestInstrument::String(std::uint8_t index) const {
    switch (index) {
        case 1:
            return u"Test maker";
        case 2:
            // Widens each char to one UTF-16 unit, which holds for ASCII names only.
            return std::u16string(identity_.productName.begin(), identity_.productName.end());
        case 3:
            return u"0001";
        case 4:
            return u"Control";
        default:
            return std::nullopt;
    }
}

driver::UsbStatus TestInstrument::ControlRequest(const driver::SetupPacket& setup,
                                                 std::span<const std::uint8_t>,
                                                 std::vector<std::uint8_t>& dataIn) {
    // 0xC0 is a vendor read addressed to the device, 0xC1 one addressed to an interface. A request
    // without a case falls through to the Stall at the end.
    if (setup.bmRequestType == 0xC0) {
        switch (setup.bRequest) {
            case 0:
            case 1:
            case 3:
                PutLE(dataIn, 0, 2);
                return driver::UsbStatus::Ok;
            case 2:
                PutLE(dataIn, 0, 2);  // OS mode
                return driver::UsbStatus::Ok;
            case 4:
                PutLE(dataIn, identity_.version, 2);
                return driver::UsbStatus::Ok;
            case 5:
                PutLE(dataIn, identity_.build, 2);
                return driver::UsbStatus::Ok;
            case 8:
                PutLE(dataIn, identity_.maxMessageSize, 4);
                return driver::UsbStatus::Ok;
        }
    } else if (setup.bmRequestType == 0xC1 && setup.wIndex == kInterface) {
        if (setup.bRequest == 9) {
            PutLE(dataIn, identity_.interfaceFunction, 2);
            return driver::UsbStatus::Ok;
        }
        if (setup.bRequest == 6) {
            const std::string text = "test interface";
            // Raw characters without a terminator, 14 bytes here; the reader has to go by the
            // length.
            dataIn.assign(text.begin(), text.end());
            return driver::UsbStatus::Ok;
        }
    }
    return driver::UsbStatus::Stall;
}

void TestInstrument::OnBulkOut(std::uint8_t, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> frame(data.begin(), data.end());
    std::lock_guard lock(mutex_);
    // Recorded before the check below, so Received() also shows frames that get no reply.
    received_.push_back(frame);
    if (!respond || !host_) return;
    // `respond` runs with mutex_ held, and the mutex is not recursive: it must return its replies,
    // not call SendToHost or Received.
    for (auto& reply : respond(frame)) host_->QueueBulkIn(kInterface, std::move(reply));
}

void TestInstrument::OnConnected(driver::VirtualDeviceHost& host) {
    std::lock_guard lock(mutex_);
    // Borrowed, not owned: the host has to outlive the connection.
    host_ = &host;
}

void TestInstrument::OnDisconnected() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
}

}  // namespace tamby::test
