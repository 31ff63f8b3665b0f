#pragma once

// A device provider of the tests' own behind compat's device files: devices
// whose answers, pipes and failures each test sets, and that record what the
// program asked of them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compat/device_provider.h"
#include "compat/windows.h"

namespace Torvin::USB::test {

struct FakeDeviceConfig {
    GUID interfaceClass{};
    std::string driverName = "TAMBYUSB";
    std::uint16_t vendorId = 0x1209;
    std::uint16_t productId = 5;
    // String descriptors by index; index 0 is the language table.
    std::map<std::uint8_t, std::u16string> strings = {
        {1, u"Sorvel"}, {2, u"Tamby"}, {3, u"T-0001"}, {4, u"Main"}};
    std::uint8_t manufacturerIndex = 1, productIndex = 2, serialIndex = 3, interfaceIndex = 4;
    std::uint16_t interfaceNumber = 0;
    // Answers of vendor requests (little-endian bytes) by request number.
    std::map<std::uint8_t, std::vector<std::uint8_t>> vendor = {{0, {0, 0}},
                                                                {1, {1, 0}},
                                                                {2, {0, 0}},
                                                                {3, {0, 0}},
                                                                {4, {214 % 256, 0}},
                                                                {5, {7, 0}},
                                                                {6, {'T', 'a', 'm', 'b', 'y'}},
                                                                {8, {0, 0x10, 0, 0}},
                                                                {9, {0, 0}}};
    // A vendor request left unanswered: it fails with the driver's timeout.
    std::optional<std::uint8_t> silentVendorRequest = std::nullopt;
    // How late each vendor request is answered (a slow device).
    std::chrono::milliseconds vendorDelay{0};
    // Interrupt packets the driver reports as queued; -1: never empty.
    int queuedInterruptPackets = 0;
    bool failRegistration = false;
    bool failUnregistration = false;
};

class FakeDevice {
public:
    explicit FakeDevice(FakeDeviceConfig config) : config(std::move(config)) {}

    FakeDeviceConfig config;
    // Reads refuse to start, with `readError`.
    std::atomic<bool> failReads{false};
    std::atomic<DWORD> readError{ERROR_GEN_FAILURE};

    // What the program did.
    std::atomic<int> eventDataRequests{0};
    std::atomic<int> registrations{0};
    std::atomic<int> unregistrations{0};
    std::atomic<int> opens{0};
    std::atomic<int> reads{0};
    std::atomic<int> readAttempts{0};  // refused ones too
    std::atomic<int> openHandles{0};
    HANDLE registeredEvent = nullptr;
    std::vector<std::vector<std::uint8_t>> written;
    std::vector<std::uint8_t> vendorRequests;  // asked, in order

    // Finishes the oldest pending read with these bytes (false: none pending).
    bool CompleteRead(const std::vector<std::uint8_t>& data, DWORD error = ERROR_SUCCESS);
    bool HasPendingRead();
    // Writes complete at once unless held; held writes wait for ReleaseWrites.
    void HoldWrites(bool hold);
    void ReleaseWrites(DWORD error = ERROR_SUCCESS);
    // Interrupt packets for the driver's queue; sets the registered event.
    void QueueInterrupt(int packets);

    std::mutex mutex;
    struct Pending {
        void* buffer;
        DWORD size;
        tamby::compat::TransferDone done;
    };
    std::vector<Pending> pendingReads;
    std::vector<std::pair<DWORD, tamby::compat::TransferDone>> pendingWrites;
    bool holdWrites = false;
    bool open = false;
};

class FakeProvider : public tamby::compat::DeviceProvider {
public:
    std::vector<std::string> ListInterfaces(const GUID& interfaceClass) override;
    DWORD Open(const std::string& path, DWORD access,
               std::shared_ptr<tamby::compat::DeviceFile>& file) override;

    std::shared_ptr<FakeDevice> Add(const std::string& path, FakeDeviceConfig config);
    void Remove(const std::string& path);
    // Marks a device as held by another program (opens are refused).
    void Hold(const std::string& path, bool held);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<FakeDevice>>> devices_;
    std::map<std::string, bool> held_;
};

}  // namespace Torvin::USB::test
