#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "compat/win_types.h"
#include "driver/bus.h"

// The maker's USB driver in user space. It binds to the devices of the
// maker's vendor id on a bus, serves each of their vendor-specific interfaces
// as a device interface of the generic class, and answers the driver's control
// codes, the bulk pipes (ReadFile, WriteFile) and CancelIo on the handles that
// CreateFileA opens on them.

namespace tamby::driver {

constexpr std::uint16_t kVendorId = TAMBY_VENDOR_ID;

// The driver's interface classes, in the order the program enumerates them.
// Devices appear on the generic class only.
constexpr GUID kGenericInterfaceClass = {
    0xCB3ED981, 0x6125, 0x4047, {0xBC, 0x2A, 0x29, 0x2E, 0x37, 0x0C, 0xC8, 0x9A}};
constexpr GUID kTraceInterfaceClass = {
    0x5A4DCD0E, 0xA5FA, 0x4778, {0xBF, 0x05, 0xA0, 0x25, 0x74, 0xBF, 0x73, 0x41}};
constexpr GUID kGantryInterfaceClass = {
    0x6CDCE742, 0x8951, 0x4892, {0x82, 0x34, 0x6E, 0xF1, 0x6A, 0x70, 0xDD, 0x04}};
constexpr GUID kPavaneInterfaceClass = {
    0x00873FDF, 0x61A8, 0x11D1, {0xAA, 0x5E, 0x00, 0xC0, 0x4F, 0xB1, 0x72, 0x8B}};

// What IOCTL_GET_DRIVER_NAME answers.
inline constexpr char kDriverName[] = "TAMBYUSB user-space driver";

// Interrupt packets kept per open handle; older ones are dropped beyond this.
constexpr std::size_t kInterruptQueueLimit = 1024;

// Installing the driver: registers it as compat's device provider and starts
// the bus. Device arrivals and departures are broadcast as WM_DEVICECHANGE.
// One driver at a time. Destruction stops the bus and uninstalls the driver;
// handles still open then fail with ERROR_DEVICE_NOT_CONNECTED.
// Where the driver's diagnostics go; nowhere until set. Called from any thread.
void SetTraceSink(std::function<void(const std::string& line)> sink);

class Driver {
public:
    explicit Driver(std::shared_ptr<Bus> bus, std::uint16_t vendorId = kVendorId);
    ~Driver();

    // Told, on the bus's thread, of each arrival of a device of the vendor
    // that this process may not open (the system's permissions). Such a device
    // is listed like any other; opening it fails with ERROR_GEN_FAILURE. A
    // refusal that came before the handler is passed to it at once.
    using InaccessibleHandler = std::function<void(const std::string& description)>;
    void SetInaccessibleHandler(InaccessibleHandler handler);

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

private:
    class Core;
    std::shared_ptr<Core> core_;
};

}  // namespace tamby::driver
