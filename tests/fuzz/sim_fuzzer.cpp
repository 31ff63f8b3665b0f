// The virtual instrument's own handling of what a host sends it: bulk-out
// transfers (frames of all three protocols, sealed so that most pass the
// frame check, or left as they are) and control requests, in any order,
// through its reboots into the update mode and back.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "comm/crc16.h"
#include "sim/virtual_tamby.h"

namespace {

using namespace tamby;

// The carrier: takes what the instrument sends and notes when it leaves.
class Carrier final : public driver::VirtualDeviceHost {
public:
    void QueueBulkInAfter(std::chrono::milliseconds, std::uint8_t,
                          std::vector<std::uint8_t> data) override {
        if (!data.empty()) sink = sink + data.back();
    }
    void QueueInterrupt(std::uint8_t, const std::array<std::uint8_t, 16>& packet) override {
        sink = sink + packet[0];
    }
    void Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) override {
        left = true;
        rejoin = rejoinAfter.has_value();
    }

    bool left = false;
    bool rejoin = false;
    volatile uint64_t sink = 0;
};

void Seal(std::vector<uint8_t>& frame) {
    const size_t n = frame.size();
    if (n < 18) return;
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    const uint16_t crc = Torvin::Comm::Crc16(frame.data(), n - 2);
    frame[n - 2] = static_cast<uint8_t>(crc >> 8);
    frame[n - 1] = static_cast<uint8_t>(crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    sim::TambyConfig config;
    config.storeSize = 64 * 1024;
    config.eraseBlockSize = 4 * 1024;
    config.maxMessageSize = 4096;
    config.rebootTime = std::chrono::milliseconds(0);
    sim::VirtualTamby tamby(config);
    Carrier carrier;
    if (input.ConsumeBool()) tamby.LoadStore({});  // no valid OS: starts in update mode
    tamby.OnConnected(carrier);

    while (input.remaining_bytes() > 0) {
        if (input.ConsumeIntegralInRange(0, 7) == 0) {
            driver::SetupPacket setup;
            setup.bmRequestType = input.ConsumeIntegral<uint8_t>();
            setup.bRequest = input.ConsumeIntegral<uint8_t>();
            setup.wValue = input.ConsumeIntegral<uint16_t>();
            setup.wIndex = input.ConsumeIntegral<uint16_t>();
            setup.wLength = input.ConsumeIntegral<uint16_t>();
            const std::vector<uint8_t> out =
                input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(0, 64));
            std::vector<uint8_t> in;
            driver::AnswerControlRequest(tamby, setup, out, in);
            if (in.size() > setup.wLength) __builtin_trap();
        } else {
            const bool seal = input.ConsumeBool();
            std::vector<uint8_t> frame =
                input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange(0, 4200));
            if (seal) Seal(frame);
            // An exact-size copy, as one bulk transfer.
            const auto bytes = std::make_unique<uint8_t[]>(frame.size());
            if (!frame.empty()) std::memcpy(bytes.get(), frame.data(), frame.size());
            tamby.OnBulkOut(0, {bytes.get(), frame.size()});
        }
        if (carrier.left) {
            tamby.OnDisconnected();
            if (!carrier.rejoin) break;
            carrier.left = false;
            tamby.OnConnected(carrier);
        }
    }
    if (!carrier.left) tamby.OnDisconnected();
    return 0;
}
