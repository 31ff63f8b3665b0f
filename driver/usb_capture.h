#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "driver/bus.h"

// A capture of the driver's USB traffic in the format of the Linux kernel's
// USB monitor (usbmon, pcap link type 220), which Wireshark and tshark read:
// a submission record and a completion record for every control, bulk and
// interrupt transfer the driver makes, with the setup packet, the data, the
// status, the time and the device's bus and address. Records are written as
// the transfers happen and flushed one by one, so the file of a run that
// ended abruptly is whole up to its last transfer.

namespace tamby::driver {

// Where a transfer went, as usbmon names it.
struct CaptureEndpoint {
    enum class Type : std::uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };
    Type type = Type::Control;
    std::uint8_t address = 0;  // endpoint number with the direction bit (0x80 = in)
    std::uint16_t bus = 0;
    std::uint8_t device = 0;
};

class UsbCapture {
public:
    // Creates the file at `path` (mode 0600; never through a symbolic link,
    // only a regular file of this user, emptied first) and writes the pcap
    // header. Null with `error` set when it cannot.
    static std::unique_ptr<UsbCapture> Create(const std::string& path, std::string& error);
    ~UsbCapture();

    UsbCapture(const UsbCapture&) = delete;
    UsbCapture& operator=(const UsbCapture&) = delete;

    // A new transfer's id, which its submission and completion share.
    std::uint64_t NextId();

    // The submission of a transfer of `length` bytes: with its setup packet
    // for a control transfer, with its data for one to the device.
    void Submitted(std::uint64_t id, const CaptureEndpoint& endpoint, const SetupPacket* setup,
                   std::uint32_t length, std::span<const std::uint8_t> dataOut,
                   std::uint32_t flags = 0);
    // Its completion with `status` and the bytes moved; `dataIn` is what
    // came from the device.
    void Completed(std::uint64_t id, const CaptureEndpoint& endpoint, UsbStatus status,
                   std::uint32_t transferred, std::span<const std::uint8_t> dataIn,
                   std::uint32_t flags = 0);
    // A transfer that did not start: one error record.
    void Refused(std::uint64_t id, const CaptureEndpoint& endpoint, UsbStatus status,
                 std::uint32_t length, std::uint32_t flags = 0);

    // Empty while every record has reached the file; otherwise why one did not.
    std::string Error() const;

    // The kernel's status code for an outcome, as usbmon shows it.
    static std::int32_t KernelStatus(UsbStatus status);

    // The transfer flags usbmon shows: from the device, and a bulk-out
    // transfer ended by a zero-length packet.
    static constexpr std::uint32_t kFlagDirectionIn = 0x0200;
    static constexpr std::uint32_t kFlagZeroPacket = 0x0040;

    // Bytes of data kept per record; longer transfers keep their start.
    static constexpr std::uint32_t kDataLimit = 256 * 1024;

private:
    struct Files;
    explicit UsbCapture(std::unique_ptr<Files> files);
    void Write(std::uint64_t id, char type, const CaptureEndpoint& endpoint,
               const SetupPacket* setup, std::int32_t status, std::uint32_t length,
               std::span<const std::uint8_t> data, char dataFlag, std::uint32_t flags);

    mutable std::mutex mutex_;  // lock rank 85 (driver/lock_ranks.h)
    std::unique_ptr<Files> files_;
    std::uint64_t nextId_ = 1;
    std::string error_;
};

// A bus that records to `capture` every transfer the driver makes on `inner`.
// When an interface of a device is opened for the first time in a connection,
// the device's descriptors are read from it first (device, then
// configuration, as the system reads them when the device arrives), so that
// a capture starts with what the device is.
std::shared_ptr<Bus> MakeRecordingBus(std::shared_ptr<Bus> inner,
                                      std::shared_ptr<UsbCapture> capture);

}  // namespace tamby::driver
