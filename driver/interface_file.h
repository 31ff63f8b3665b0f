#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/device_provider.h"
#include "compat/usb_driver_contract.h"
#include "driver/bus.h"
#include "driver/first_contact.h"

namespace tamby::driver {

// The Win32 error for a bus outcome: each outcome the layer above may tell
// apart has its own.
DWORD ToWin32(UsbStatus status);

// One open handle on a device interface: the driver's control codes, the bulk
// pipes and the queue of interrupt packets with the events registered for it.
class InterfaceFile : public compat::DeviceFile {
public:
    // `contact`, when given, is told of every transfer (the first-contact
    // report's record).
    InterfaceFile(const BusDeviceInfo& device, const UsbInterface& interface,
                  std::unique_ptr<BusInterface> claimed,
                  std::shared_ptr<FirstContact> contact = nullptr);
    ~InterfaceFile() override;

    // Keeps one interrupt transfer armed from now on.
    void Start();

    DWORD StartRead(void* buffer, DWORD size, compat::TransferDone done) override;
    DWORD StartWrite(const void* buffer, DWORD size, compat::TransferDone done) override;
    DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                  DWORD& returned) override;
    void CancelAll() override;
    void Close() override;

private:
    void ArmInterrupt();
    void OnInterrupt(UsbStatus status, std::size_t bytes);
    DWORD EventControl(DWORD code, const void* in, DWORD inSize);
    DWORD ControlTransfer(const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned);

    const UsbDeviceDescriptor descriptor_;
    const UsbInterface interface_;
    const BusDeviceId device_;
    const std::shared_ptr<FirstContact> contact_;

    // Starting and closing take turns; transfer callbacks never take this
    // lock, and the backend's CancelAll, which runs callbacks, is called
    // without it.
    std::mutex busMutex_;  // lock rank 10 (driver/lock_ranks.h)
    std::unique_ptr<BusInterface> bus_;
    std::atomic<bool> closed_{false};

    // The interrupt transfer's buffer (the endpoint's packet size, at least
    // one packet of the driver's) and its failures in a row; bus thread only.
    std::vector<std::uint8_t> interruptBuffer_;
    int interruptFailures_ = 0;

    using Packet = std::array<std::uint8_t, kEventDataSize>;
    std::mutex queueMutex_;  // lock rank 50 (driver/lock_ranks.h)
    std::deque<Packet> packets_;
    std::vector<HANDLE> events_;
};

}  // namespace tamby::driver
