#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/virtual_tamby.h"

namespace tamby::sim::test {

using Bytes = std::vector<std::uint8_t>;

// The carrier's side, played by the test: frames for the host are kept,
// departures recorded; the test decides when a departure is over.
class FakeHost : public driver::VirtualDeviceHost {
public:
    void QueueBulkInAfter(std::chrono::milliseconds delay, std::uint8_t,
                          std::vector<std::uint8_t> data) override {
        frames.push_back(std::move(data));
        delays.push_back(delay);
    }
    void QueueInterrupt(std::uint8_t, const std::array<std::uint8_t, 16>&) override {}
    void Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) override {
        departures.push_back(rejoinAfter);
    }

    std::vector<Bytes> frames;
    std::vector<std::chrono::milliseconds> delays;  // one for each frame
    std::vector<std::optional<std::chrono::milliseconds>> departures;
};

Bytes Be16(std::uint16_t value);
Bytes Be32(std::uint32_t value);
Bytes Cat(std::initializer_list<Bytes> parts);
std::uint32_t U16At(const Bytes& bytes, std::size_t at);
std::uint32_t U32At(const Bytes& bytes, std::size_t at);
// The bytes between a frame's header and its CRC.
Bytes Payload(const Bytes& frame);

// A small container with an OS image of the given version and build.
Bytes MakeContainer(std::uint16_t version, std::uint16_t build, std::uint32_t size = 64 * 1024);

// A small instrument (256 KiB store, 4 KiB blocks, 1 KiB frames), connected
// to a FakeHost, with OS 2.10 build 600 in its store.
class TambyFixture : public ::testing::Test {
public:
    static constexpr std::uint32_t kCtrl = 7;
    static constexpr std::uint32_t kIt = 2;
    static constexpr std::uint32_t kUi = 6;

    static TambyConfig SmallConfig();

    void SetUp() override;

    // Hands the instrument one frame and returns what it answered.
    std::vector<Bytes> Send(std::uint32_t protocol, std::uint32_t version, std::uint32_t id,
                            const Bytes& payload = {});
    // Send, expecting exactly one answer; returns its payload.
    Bytes Ask(std::uint32_t protocol, std::uint32_t version, std::uint32_t id,
              const Bytes& payload = {});
    // The u16 result of an IT acknowledgement.
    std::uint32_t ItResult(std::uint32_t id, const Bytes& payload = {});

    // Completes a departure the instrument asked for, and brings it back.
    void Rejoin();
    // Vendor request to the device (or to interface 0 when `toInterface`).
    std::optional<Bytes> Vendor(std::uint8_t request, std::uint16_t length,
                                bool toInterface = false);
    std::uint32_t VendorValue(std::uint8_t request);

    // Reboots into the update mode.
    void EnterUpdateMode();

    std::shared_ptr<VirtualTamby> tamby;
    FakeHost host;
    Bytes oldOs;
};

}  // namespace tamby::sim::test
