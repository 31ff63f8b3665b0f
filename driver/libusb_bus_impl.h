#pragma once

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "driver/bus.h"
#include "driver/libusb_bus.h"

// Inside the libusb backend: the context with its event thread, which
// handles libusb's events, runs the jobs posted to it, rescans the devices
// on hotplug (or every second) and reports arrivals and departures.

namespace tamby::driver {

class LibusbInterface;
struct LibusbClaim;

class LibusbBus::Impl : public std::enable_shared_from_this<LibusbBus::Impl> {
public:
    Impl(libusb_context* context, std::uint16_t vendorId)
        : context_(context), vendorId_(vendorId) {}
    ~Impl();

    void Begin();
    void Start(BusListener* listener);
    void Stop();
    UsbStatus Open(BusDeviceId device, std::uint8_t interfaceNumber,
                   std::unique_ptr<BusInterface>& claimed);

    bool IsGone(BusDeviceId device);
    void Forget(LibusbInterface* interface, BusDeviceId device, std::uint8_t interfaceNumber);
    // Keeps the claim of a destroyed interface until the transfers the system
    // still has come back; then closes it.
    void CloseLater(std::shared_ptr<LibusbClaim> claim);
    // Runs `job` on the event thread outside libusb's event handling, where
    // libusb's synchronous calls are allowed.
    void Post(std::function<void()> job);
    bool OnEventThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Device {
        libusb_device* device = nullptr;  // referenced while listed
        BusDeviceInfo info;
    };
    struct Departure {
        BusDeviceId id;
        std::chrono::steady_clock::time_point deadline;
    };

    static int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device*, libusb_hotplug_event,
                                     void* self);
    void Run();
    void RunJobs();
    void Rescan(bool announceAll);
    void CancelTransfersOf(BusDeviceId device);
    bool HasTransfers(BusDeviceId device);
    void ReportDepartures();
    void CloseLeftClaims(bool force);

    libusb_context* const context_;
    const std::uint16_t vendorId_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> rescan_{true};
    std::atomic<bool> announceAll_{false};
    bool hotplug_ = false;
    libusb_hotplug_callback_handle hotplugHandle_{};

    // Calls `tell` with the listener, if there is one, holding no lock.
    template <class Tell>
    void TellListener(Tell tell);

    // The listener is called with no lock held; Stop() waits for the call
    // running on the event thread.
    std::mutex listenerMutex_;  // lock rank 70 (driver/lock_ranks.h)
    std::condition_variable listenerIdle_;
    BusListener* listener_ = nullptr;
    bool listenerCalled_ = false;

    std::mutex mutex_;  // lock rank 34 (driver/lock_ranks.h); guards the members below
    std::map<BusDeviceId, Device> devices_;
    std::set<BusDeviceId> gone_;
    std::set<std::pair<BusDeviceId, std::uint8_t>> claims_;
    std::multimap<BusDeviceId, LibusbInterface*> open_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::shared_ptr<LibusbClaim>> leftClaims_;

    std::vector<Departure> departures_;  // event thread only
};

}  // namespace tamby::driver
