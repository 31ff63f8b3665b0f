#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/virtual_device.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace tamby::test {

// A device model behind an emulated usbfs: umockdev's sysfs and udev show it
// as a USB device, and an ioctl handler turns the URBs that libusb submits on
// its device node (control, bulk, interrupt; submit, reap, discard) into calls
// of the model. One device at a time; the process must run with umockdev's
// preload library, and the testbed must exist before libusb is initialised.
class UsbfsTestbed : public driver::VirtualDeviceHost {
public:
    UsbfsTestbed();
    ~UsbfsTestbed() override;

    UsbfsTestbed(const UsbfsTestbed&) = delete;
    UsbfsTestbed& operator=(const UsbfsTestbed&) = delete;

    // Connects the model as a new device (a new device number) and sends the
    // "add" uevent. A rejoin the model asked for and that is still to come
    // is called off.
    void Plug(std::shared_ptr<driver::VirtualDevice> model);
    // Sends the "remove" uevent and removes the device; URBs in flight end
    // with ENODEV. A rejoin still to come is called off.
    void Unplug();

    // Another process holds the interfaces: claims fail with EBUSY.
    void SetClaimedElsewhere(bool held);
    // Interfaces claimed, each on one open file of the node, as the kernel
    // keeps them: a claim on another file fails with EBUSY until it is
    // released or its file closed, which ends the interface's URBs of that
    // file (with ENOENT, held discards too).
    std::size_t Claims();
    // URBs submitted and neither completed nor discarded.
    std::size_t UrbsInFlight();

    // The file that stands for the present device's node in the testbed.
    std::string NodeFile();

    // The endpoint stalls: its waiting URBs and every later one end with
    // EPIPE until the host clears the halt.
    void Halt(std::uint8_t endpoint);
    // How often the host has cleared a halt; the last setting it selected
    // with SET_INTERFACE (-1: none).
    int HaltsCleared();
    int SelectedSetting();
    // The device takes no bulk-out data (it NAKs): writes wait until the
    // host gives up on them.
    void SetBulkOutRefused(bool refused);
    // A discarded URB is not given back: the discard is accepted, and the
    // URB ends only when data comes for it or the device leaves.
    void SetDiscardHeld(bool held);
    // Bytes on an interrupt-in pipe, of any length (a device that breaks the
    // 16-byte rule).
    void QueueRawInterrupt(std::uint8_t interfaceNumber, std::vector<std::uint8_t> data);

    // driver::VirtualDeviceHost
    void QueueBulkInAfter(std::chrono::milliseconds delay, std::uint8_t interfaceNumber,
                          std::vector<std::uint8_t> data) override;
    void QueueInterrupt(std::uint8_t interfaceNumber,
                        const std::array<std::uint8_t, 16>& packet) override;
    void Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) override;

private:
    struct Urb {
        UMockdevIoctlData* data;  // the client's struct, referenced
        std::uint8_t* buffer;
        int length;
        UMockdevIoctlClient* file = nullptr;  // the open file it came on
    };

    // Plug and unplug with plugMutex_ held.
    void PlugLocked(std::shared_ptr<driver::VirtualDevice> model);
    void UnplugLocked();
    // Calls off the rejoins still to come.
    void CallOffRejoinsLocked();

    static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void OnClientGone(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    bool Claim(UMockdevIoctlClient* client, unsigned interfaceNumber);
    // Gives up `client`'s claim of `interfaceNumber` (all of its claims
    // where empty) and ends its URBs on those interfaces; lock held.
    void ReleaseLocked(UMockdevIoctlClient* client, std::optional<std::uint8_t> interfaceNumber);
    bool HandleIoctl(UMockdevIoctlClient* client);
    void Submit(UMockdevIoctlClient* client);
    void Reap(UMockdevIoctlClient* client);
    void Discard(UMockdevIoctlClient* client);
    // Gives queued device data to the waiting IN URBs; lock held.
    void MatchLocked();
    // Finishes a URB for reaping; lock held.
    void FinishLocked(Urb urb, int status, int actualLength);

    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;

    // Serialises plugging and unplugging, by the test and by the threads
    // that carry out the model's departures and returns.
    std::mutex plugMutex_;
    std::condition_variable rejoinCalledOff_;
    // Counts the plugs and unplugs that call off pending rejoins; written
    // with plugMutex_ held, read by Disconnect, which must not wait for it.
    std::atomic<std::uint64_t> epoch_{0};
    std::string sysPath_;  // with plugMutex_
    std::string devNode_;
    int devNum_ = 1;

    std::mutex mutex_;
    std::shared_ptr<driver::VirtualDevice> model_;
    bool connected_ = false;
    bool claimedElsewhere_ = false;
    std::map<std::uint8_t, UMockdevIoctlClient*> claims_;  // interface -> the file holding it
    bool bulkOutRefused_ = false;
    bool discardHeld_ = false;
    std::map<std::uint8_t, std::uint8_t> interfaceOf_;  // endpoint -> interface
    std::map<std::uint8_t, std::uint8_t> bulkInOf_;     // interface -> bulk-in endpoint
    std::map<std::uint8_t, std::uint8_t> interruptOf_;  // interface -> interrupt endpoint
    std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> deviceData_;  // by endpoint
    std::map<std::uint8_t, std::deque<Urb>> waiting_;                           // by endpoint
    std::deque<UMockdevIoctlData*> reapable_;
    std::set<std::uint8_t> halted_;
    int haltsCleared_ = 0;
    int selectedSetting_ = -1;
    std::vector<std::thread> rejoins_;
};

}  // namespace tamby::test
