#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compat/usb_driver_contract.h"
#include "driver/usb_types.h"

// Everything the driver assumes about the instrument's USB side, in one
// place. Each entry says what it is and how to check it on a real instrument
// in a few minutes: with `lsusb -v -d <vendor>:` and with the program's trace
// (`WXTRACE=usb TAMBY_LIBUSB_DEBUG=4 tamby-update`), whose "profile:" lines
// show what the driver matched and chose when the instrument arrived.
// `tamby-update --cli --diagnose` makes every check it can at once: it
// identifies the instrument without changing it and prints one line per
// entry below ("holds", "differs: <seen>" or "not seen"), then the
// descriptors as `lsusb -v` lists them.

namespace tamby::driver::profile {

// The maker's USB vendor id (a build setting, TAMBY_VENDOR_ID; the default is
// a placeholder). Check: `lsusb` lists the instrument as "ID vvvv:pppp"; vvvv
// must be this value, or no "profile:" line appears in the trace; the
// diagnose line "vendor id".
constexpr std::uint16_t kVendorId = TAMBY_VENDOR_ID;

// The instrument's product id (a build setting, TAMBY_PRODUCT_ID), the same in
// its OS mode and in its update mode (the program's device filter asks for
// this one). The driver binds to this vendor and product alone: other devices
// of the vendor are never opened or asked anything. Check: `lsusb` before and
// after "Update" has rebooted the instrument shows the same pppp both times;
// the trace says "profile: vvvv:pppp is not the instrument" otherwise; the
// diagnose line "product id" (in the mode the instrument is in).
constexpr std::uint16_t kProductId = TAMBY_PRODUCT_ID;

// Only vendor-specific interfaces (bInterfaceClass 0xFF) are served; others
// of the same device (audio, MIDI) are left alone. Check: `lsusb -v` shows
// "bInterfaceClass 255 Vendor Specific Class" for the interface with the bulk
// endpoints; the trace names the interfaces it skipped; the diagnose line
// "vendor-specific interface".
constexpr std::uint8_t kInterfaceClass = usb::kClassVendorSpecific;

// The endpoints: in the first alternate setting of the interface that has
// any, the first bulk-in, the first bulk-out and the first interrupt-in
// endpoint; a setting other than 0 is selected when the interface is claimed.
// Check: the trace line "profile: vvvv:pppp interface N setting A ..."
// against the endpoint descriptors `lsusb -v` lists under that interface and
// setting; the diagnose lines "bulk-in endpoint", "bulk-out endpoint",
// "interrupt-in endpoint". Both bulk pipes are taken to have one packet
// size: the driver keeps the bulk-in endpoint's, by which its trace (and the
// virtual bus) tells a frame of whole packets; the diagnose line "bulk packet
// size".
struct EndpointDescription {
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;  // bmAttributes; the low two bits are the type
    std::uint16_t maxPacketSize = 0;
};
struct AlternateSetting {
    std::uint8_t number = 0;  // bInterfaceNumber
    std::uint8_t alternate = 0;
    std::uint8_t interfaceClass = 0;
    std::uint8_t interfaceSubClass = 0;
    std::uint8_t interfaceProtocol = 0;
    std::uint8_t stringIndex = 0;
    std::vector<EndpointDescription> endpoints;
};
// Null when no setting has an endpoint.
std::optional<UsbInterface> ChooseEndpoints(std::span<const AlternateSetting> settings);

// The configuration: the active one, or the first when the device is not
// configured. Check: `lsusb -v` shows "bNumConfigurations 1".

// A bulk-out transfer whose length is a whole number of packets is ended with
// a zero-length packet, so that the instrument sees where the frame ends.
// Check: after a trace line "bulk-out ... whole packets: a zero-length packet
// after" the instrument still answers ("bulk-in ..." follows); if it waits
// instead, or answers twice, it does not expect the zero-length packet. The
// diagnose line "zero-length packet after whole packets" (seen only when a
// frame of whole packets went out).
constexpr bool kZeroLengthPacketAfterWholePackets = true;

// Each bulk-in transfer brings exactly one frame: the instrument ends a frame
// with a short (or zero-length) packet. Check: no "CPortUSB: dropped a frame"
// line in the trace; each "bulk-in ...: N bytes" is one whole frame. (The
// read is not reassembled: a frame in two transfers is dropped as two bad
// frames.)

// Interrupt packets are kEventDataSize (16) bytes, the driver's unit; a
// shorter one is padded with zeros, a longer one is traced and dropped. The
// transfer buffer follows the endpoint's wMaxPacketSize. Check: `lsusb -v`
// shows "wMaxPacketSize 0x0010" on the interrupt-in endpoint; the trace says
// "interrupt packet of N bytes dropped" when the instrument sends more; the
// diagnose lines "interrupt packet size" and "interrupt packets".
constexpr std::size_t kInterruptPacketSize = kEventDataSize;

// The largest frame the instrument takes, which it tells in vendor request 8
// (4 bytes, little-endian), is at least this: the update's smallest frame,
// a data chunk with its headers (the engine refuses a smaller one). The
// engine builds its frames up to that size. Check: the diagnose line
// "largest message".
constexpr std::uint8_t kLargestMessageRequest = 8;
constexpr std::uint32_t kSmallestMessageSize = 30;

// A control request (identification: descriptors and vendor requests 0 to 9)
// is answered within this time, or fails. Identification runs on the
// program's main thread, one request at a time, and ends at the first that
// times out: 500 ms (the time USB gives a device for a standard request with
// a data stage) keeps a silent instrument from holding the window for a
// second. Check: the trace shows no "LIBUSB_ERROR_TIMEOUT" for control
// transfers while the instrument is identified; the diagnose line "control
// requests answered in time" gives the longest time it measured.
constexpr std::chrono::milliseconds kControlTimeout{500};

// A bulk-out transfer (one frame) is taken by the instrument within this time,
// or the write fails (reported like any failed write). Under the 20 s a client
// waits for its reply, so that a write that never goes out is reported as
// such. Check: the trace shows no "bulk-out ... timed out" during an update;
// the diagnose line "bulk-out taken in time".
constexpr std::chrono::milliseconds kBulkOutTimeout{5000};

// Bulk-in and interrupt-in transfers wait without a time limit: the instrument
// speaks when it has something to say. They end when cancelled or when the
// instrument leaves.

// A reboot (into the update mode, and the restart into the new OS after the
// image is sent) keeps the instrument off the bus for less than this time;
// after it the update fails with "did not come back". Generous on purpose: a
// restart that writes the new OS into place may take long, and an owner told
// too early that it failed may switch the instrument off while it finishes.
// The wait for an instrument to appear at all (`--wait`) is not this bound.
// The program hands it to the update engine (app/instrument_filter.h).
// Check: in the support log of an update, the time stamps of "Rebooting to
// update mode..." and "Freeing space for update...", and of "Waiting for
// reboot to complete..." and "Update completed successfully.", lie well
// under a tenth of this value apart. (The diagnose reboots nothing: its
// line "back after a reboot" says "not seen".)
constexpr std::chrono::milliseconds kRebootTimeout{std::chrono::minutes(5)};

// One line for the trace naming the interface and the endpoints chosen.
std::string Describe(const UsbDeviceDescriptor& device, const UsbInterface& claimed);

}  // namespace tamby::driver::profile
