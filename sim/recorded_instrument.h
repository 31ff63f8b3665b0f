#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/virtual_device.h"
#include "sim/replay_script.h"

// An instrument played back from a capture: it is what the capture's
// descriptors say, and each request the program makes (a control request, a
// frame sent) must be the next one the capture holds; it is answered as the
// capture says, and what the instrument sent after it (bulk-in data,
// interrupt packets, leaving the bus and coming back as a new connection)
// follows. The first request that differs ends the play: the text names the
// capture's frame, the bytes it expected and the bytes the program sent, and
// the instrument answers nothing more.

namespace tamby::sim {

class RecordedInstrument final : public driver::VirtualDevice {
public:
    // Called once, on the carrier's thread, with the text of the first
    // request that differs (or that comes after the capture's last one).
    using Mismatch = std::function<void(const std::string& text)>;

    RecordedInstrument(ReplayScript script, Mismatch mismatch);

    // Every request of the capture has been made, and none differed.
    bool Played() const;

    driver::UsbDeviceDescriptor DeviceDescriptor() const override;
    std::vector<driver::UsbInterface> Interfaces() const override;
    std::vector<std::uint8_t> ConfigurationBytes() const override;
    std::optional<std::u16string> String(std::uint8_t) const override { return std::nullopt; }
    bool TakesEveryRequest() const override { return true; }
    driver::UsbStatus ControlRequest(const driver::SetupPacket& setup,
                                     std::span<const std::uint8_t> dataOut,
                                     std::vector<std::uint8_t>& dataIn) override;
    void OnBulkOut(std::uint8_t interfaceNumber, std::span<const std::uint8_t> data) override;
    void OnConnected(driver::VirtualDeviceHost& host) override;
    void OnDisconnected() override;

private:
    // What the instrument does next, done with no lock held.
    struct Action {
        enum class Kind { BulkIn, Interrupt, Leave, LeaveAndReturn } kind;
        std::vector<std::uint8_t> data;
        std::chrono::milliseconds after{0};
    };
    // The program's request against the next step: the step when it is the
    // same, null (and the mismatch text) when not.
    const ReplayStep* Match(ReplayStep::Kind kind, const driver::SetupPacket* setup,
                            std::span<const std::uint8_t> sent, std::string& mismatch);
    // What the instrument sent after the step just matched, up to the next
    // request of the program.
    void Follow(std::vector<Action>& actions);
    void Run(const std::vector<Action>& actions, driver::VirtualDeviceHost* host);
    std::uint8_t InterfaceNumber() const;

    const ReplayScript script_;
    const Mismatch mismatch_;
    mutable std::mutex mutex_;    // a leaf: nothing is called under it
    std::size_t next_ = 0;        // the next step
    std::size_t connection_ = 0;  // the connection the instrument is, or comes back as
    bool ended_ = false;          // a request differed
    driver::VirtualDeviceHost* host_ = nullptr;
};

// The text of a step, as the mismatch names it: "frame 57 (bulk-out to
// endpoint 0x01, 14 bytes)".
std::string DescribeStep(const ReplayStep& step);

}  // namespace tamby::sim
