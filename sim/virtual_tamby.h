#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "driver/virtual_device.h"
#include "sim/ctrl_side.h"
#include "sim/fault_plan.h"
#include "sim/firmware.h"
#include "sim/flash_store.h"
#include "sim/instrument_port.h"
#include "sim/it_side.h"
#include "sim/tamby_config.h"
#include "sim/transcript.h"
#include "sim/ui_side.h"

// A Sorvel Tamby in software, as a USB device model: it identifies itself as
// the program asks (descriptors, strings, vendor requests), speaks Ctrl in
// its OS mode and also IT and UI in its update mode, holds an erasable store
// that an update writes, and after a reboot into its OS reports the version
// and build of the OS image actually in that store.
//
// It knows nothing of the carrier that connects it (the virtual bus, or an
// emulated usbfs): the carrier calls the VirtualDevice operations, one thread
// at a time; everything else may be called from any thread.

namespace tamby::sim {

class VirtualTamby final : public driver::VirtualDevice, private Firmware {
public:
    explicit VirtualTamby(TambyConfig config = {});
    ~VirtualTamby() override;

    // As the factory does: writes the container into the store (erasing the
    // rest) and restarts, into the OS when the store holds a valid one and
    // into the update mode otherwise.
    void LoadStore(std::span<const std::uint8_t> container);

    // Settings take effect at once; step faults when their step comes.
    void AddFault(const Fault& fault);
    void ClearFaults();

    // Leaves the bus as if the cable were pulled: back after `away`, or when
    // the carrier connects it again.
    void PullCable(std::optional<std::chrono::milliseconds> away = std::nullopt);

    std::uint32_t Mode() const;
    // What vendor requests 4 and 5 report: the running firmware.
    FirmwareVersion RunningVersion() const;
    std::optional<FirmwareVersion> InstalledOs() const;
    std::vector<std::uint8_t> StoreBytes() const;
    bool IsConnected() const;
    bool IsDisplayLent() const;
    std::uint32_t RequestCount(Request request) const;
    TambyConfig GetConfig() const;

    Transcript& GetTranscript() { return transcript_; }
    const Transcript& GetTranscript() const { return transcript_; }

    // VirtualDevice
    driver::UsbDeviceDescriptor DeviceDescriptor() const override;
    std::vector<driver::UsbInterface> Interfaces() const override;
    std::optional<std::u16string> String(std::uint8_t index) const override;
    driver::UsbStatus ControlRequest(const driver::SetupPacket& setup,
                                     std::span<const std::uint8_t> dataOut,
                                     std::vector<std::uint8_t>& dataIn) override;
    std::chrono::milliseconds ControlDelay(const driver::SetupPacket& setup) override;
    void OnBulkOut(std::uint8_t interfaceNumber, std::span<const std::uint8_t> data) override;
    void OnConnected(driver::VirtualDeviceHost& host) override;
    void OnDisconnected() override;

private:
    // What the instrument does on the bus once it lets go of its lock.
    // A frame for the host, after `delay`.
    struct Action {
        std::chrono::milliseconds delay{0};
        std::vector<std::uint8_t> frame;
    };

    // Firmware
    StepAction Step(Request request) override;
    std::uint32_t RunningMode() const override { return mode_; }
    bool DisplayOffered() const override { return config_.displayEnabled; }
    void Reboot(std::uint32_t mode) override;
    void SetSerial(std::uint32_t serial) override;
    const TambyConfig& Config() const override { return config_; }
    FlashStore& Store() override { return store_; }
    Transcript& Log() override { return transcript_; }

    void Boot(std::uint32_t mode);
    void LeaveLocked(std::optional<std::chrono::milliseconds> rejoinAfter);
    // A USB fault: puts the pipe it names into its mode.
    void SetPipeModeLocked(Fault::Kind kind);
    void Emit(std::span<const std::uint8_t> frame);
    // Carries out the actions queued while the lock was held.
    static void Flush(std::vector<Action> actions, driver::VirtualDeviceHost* host);

    mutable std::mutex mutex_;  // lock rank 44 (driver/lock_ranks.h)
    TambyConfig config_;
    FlashStore store_;
    Transcript transcript_;
    FaultPlan faults_;
    std::uint32_t mode_ = kModeOS;
    FirmwareVersion running_;
    bool stayInOsMode_ = false;
    std::optional<FirmwareVersion> reportVersion_;
    std::optional<std::uint32_t> pendingBoot_;  // the mode a reboot comes back in
    std::vector<Fault> answerFaults_;           // for the answer to the request being handled
    std::vector<Action> outbox_;
    driver::VirtualDeviceHost* host_ = nullptr;
    bool leaving_ = false;  // a departure is on its way: frames are no longer taken

    InstrumentPort port_;
    CtrlSide ctrl_;
    ItSide it_;
    UiSide ui_;
};

}  // namespace tamby::sim
