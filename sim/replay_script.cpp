/*
 * Builds a replay script in one pass over a capture's records. State is kept per bus and address:
 * a full device descriptor followed by a whole configuration makes the address a connection of the
 * instrument, and from then on its traffic becomes steps. A submission by the program adds a step
 * at once, and the matching completion later fills in its status and answer, so steps stand in
 * submission order. Data the instrument sends becomes a step when its completion appears. The
 * first accepted configuration fixes the vendor id, and a device of another vendor adds nothing.
 */
#include "sim/replay_script.h"

#include <map>
#include <utility>

#include "usbdef/chapter9.h"

namespace tamby::sim {
namespace {

using driver::UsbStatus;
using Transfer = UsbmonRecord::Transfer;

constexpr std::uint8_t kSetAddress = 5;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kSetInterface = 11;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;

// The upper byte of wValue holds the descriptor type and the lower one its index, so 0x0200 asks
// for type 2, index 0.
bool IsDescriptorRequest(const driver::SetupPacket& setup, std::uint8_t type) {
    return setup.bmRequestType == usb::kRequestDeviceToHost &&
           setup.bRequest == usb::kRequestGetDescriptor && (setup.wValue >> 8) == type;
}

// The vendor id is little-endian at offsets 8 and 9: bytes 0x34, 0x12 give 0x1234. Nothing is
// checked here, so the caller passes only a full-size device descriptor.
std::uint16_t VendorOf(const std::vector<std::uint8_t>& device) {
    return static_cast<std::uint16_t>(device[8] | device[9] << 8);
}

// One address on one bus, as the capture goes.
struct Address {
    std::optional<std::size_t> connection;  // the instrument's connection it carries now
    bool other = false;                     // another device
    bool busy = false;                      // the program has used it since its descriptors
    // Set by the first completion that reports no device. It keeps the other transfers that end
    // the same way from adding a Leave each, and makes the next configuration read start a new
    // connection.
    bool left = false;
    // A device descriptor read, not yet followed by its configuration.
    std::vector<std::uint8_t> device;
};

std::string Frame(const UsbmonRecord& r) { return "frame " + std::to_string(r.frame); }

}  // namespace

bool IsEnumerationRequest(const driver::SetupPacket& setup) {
    if ((setup.bmRequestType & usb::kRequestTypeMask) != 0) return false;  // class or vendor
    if (setup.bRequest == usb::kRequestGetDescriptor) {
        const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
        // Reading a string is the program's choice, so it becomes a step that playback has to
        // match.
        return type != usb::kDescriptorString;
    }
    // Any other standard request, such as a status read, gives false and is scripted like a class
    // or vendor one.
    return setup.bRequest == kSetAddress || setup.bRequest == kSetConfiguration ||
           setup.bRequest == kSetInterface || setup.bRequest == kClearFeature ||
           setup.bRequest == kSetFeature;
}

std::optional<ReplayScript> BuildScript(const std::vector<UsbmonRecord>& records,
                                        std::string& error) {
    ReplayScript script;
    // Empty until the first configuration is accepted; until then no device counts as another one.
    std::optional<std::uint16_t> vendor;  // the instrument's
    std::map<std::pair<std::uint16_t, std::uint8_t>, Address> addresses;
    // Submissions waiting for their completion: the record, and the step
    // made of it (when it is the program's).
    struct Open {
        const UsbmonRecord* record;
        // An index and not a pointer, because script.steps may reallocate as it grows while the
        // transfer is pending.
        std::optional<std::size_t> step;
    };
    // Ids need not be unique among pending transfers, hence a multimap; bus, device and endpoint
    // then pick the right entry.
    std::multimap<std::uint64_t, Open> open;
    const std::int64_t start = records.empty() ? 0 : records.front().microseconds;

    for (const UsbmonRecord& r : records) {
        Address& address = addresses[{r.bus, r.device}];
        const auto at =
            std::chrono::microseconds(std::max<std::int64_t>(0, r.microseconds - start));
        const bool in = (r.endpoint & usb::kEndpointDirectionIn) != 0;
        if (r.type == 'S') {
            Open entry{&r, std::nullopt};
            // Only requests the program decides on count, and only once the address is the
            // instrument's. Bulk-in and interrupt submissions merely wait in `open`, since what
            // matters there is the data that completes them.
            const bool program =
                address.connection &&
                ((r.transfer == Transfer::Control && r.setup && !IsEnumerationRequest(*r.setup)) ||
                 (r.transfer == Transfer::Bulk && !in));
            if (program) {
                // Playback compares the sent bytes, so a truncated request makes the whole capture
                // unusable.
                if (r.cut) {
                    error = Frame(r) + " keeps only " + std::to_string(r.data.size()) + " of the " +
                            std::to_string(r.length) + " bytes the program sent";
                    return std::nullopt;
                }
                ReplayStep& step = script.steps.emplace_back();
                step.kind = r.transfer == Transfer::Control ? ReplayStep::Kind::Control
                                                            : ReplayStep::Kind::BulkOut;
                step.frame = r.frame;
                step.endpoint = r.endpoint;
                if (r.setup) step.setup = *r.setup;
                // A control step always has a setup packet, as `program` required one. A request
                // that reads from the device leaves `sent` empty.
                if (step.kind == ReplayStep::Kind::BulkOut || !r.setup->DeviceToHost()) {
                    step.sent = r.data;
                }
                // Unanswered until its completion says otherwise.
                step.status =
                    step.kind == ReplayStep::Kind::Control ? UsbStatus::Timeout : UsbStatus::Ok;
                step.connection = *address.connection;
                step.at = at;
                entry.step = script.steps.size() - 1;
                // From now on a new read of the descriptors means a new connection and not a
                // repeat.
                address.busy = true;
            }
            open.emplace(r.id, entry);
            continue;
        }

        // A completion (or an error record): its submission, on the same
        // endpoint of the same device.
        std::optional<Open> submitted;
        for (auto [it, end] = open.equal_range(r.id); it != end; ++it) {
            const UsbmonRecord& s = *it->second.record;
            if (s.bus == r.bus && s.device == r.device && s.endpoint == r.endpoint) {
                submitted = it->second;
                // The entry was copied first, and the loop must stop here because erasing
                // invalidates the iterator.
                open.erase(it);
                break;
            }
        }
        // An error record closes its submission but reports no outcome, so a control step stays at
        // Timeout.
        if (r.type != 'C') continue;
        const UsbStatus status = StatusOf(r.status);
        if (r.cut && status == UsbStatus::Ok && in) {
            error = Frame(r) + " keeps only " + std::to_string(r.data.size()) + " of the " +
                    std::to_string(r.length) + " bytes the instrument sent";
            return std::nullopt;
        }
        // usbmon gives the setup packet with the submission, so a completion has to look there to
        // learn what was asked.
        const driver::SetupPacket* setup =
            submitted && submitted->record->setup ? &*submitted->record->setup : nullptr;

        // The descriptors that begin a connection.
        if (r.transfer == Transfer::Control && setup && status == UsbStatus::Ok) {
            // A partial read, such as the first 8 bytes alone, fails the size test and is passed
            // over.
            if (IsDescriptorRequest(*setup, usb::kDescriptorDevice) &&
                r.data.size() == usb::kDeviceDescriptorSize && r.data[0] == r.data.size() &&
                r.data[1] == usb::kDescriptorDevice) {
                // A connection begins with its configuration read after this;
                // read again within one, it changes nothing.
                address.device = r.data;
                address.other = vendor && *vendor != VendorOf(r.data);
                // The bus can hand a used address to a different device; dropping the connection
                // keeps that device's transfers out of the script.
                if (address.other) address.connection.reset();
                continue;
            }
            // Bytes 2 and 3 hold the total length, little-endian: 0x20, 0x00 means 32 bytes. A
            // system often reads the 9-byte header first; 9 is less than 32, so that read is
            // skipped and the device descriptor is kept for the full one.
            if (IsDescriptorRequest(*setup, usb::kDescriptorConfiguration) &&
                r.data.size() >= usb::kConfigurationDescriptorSize &&
                r.data[1] == usb::kDescriptorConfiguration &&
                r.data.size() >= static_cast<std::size_t>(r.data[2] | r.data[3] << 8) &&
                !address.device.empty() && !address.other) {
                // A repeat before the program's first request belongs to the same connection.
                // After a request or a departure, the same pair of reads opens a new one.
                const bool again = address.connection && !address.busy && !address.left;
                if (!vendor) vendor = VendorOf(address.device);
                std::vector<std::uint8_t> device;
                // Swapping empties the stored descriptor, so another configuration read counts
                // only after a fresh device descriptor.
                device.swap(address.device);
                if (again) continue;
                script.connections.push_back({r.frame, std::move(device), r.data});
                address.busy = address.left = false;
                address.connection = script.connections.size() - 1;
                // Connection 0 is where playback starts and needs no step; later ones are events
                // within the script.
                if (*address.connection > 0) {
                    ReplayStep& step = script.steps.emplace_back();
                    step.kind = ReplayStep::Kind::Connection;
                    step.frame = r.frame;
                    step.connection = *address.connection;
                    step.at = at;
                }
                continue;
            }
        }
        if (!address.connection) continue;

        // The outcome goes into the step made at submission, even if other steps were added in
        // between.
        if (submitted && submitted->step) {
            ReplayStep& step = script.steps[*submitted->step];
            step.status = status;
            if (step.kind == ReplayStep::Kind::Control && setup && setup->DeviceToHost()) {
                step.answer = r.data;
            }
        }
        // Every pending transfer ends this way when the device goes, but only the first one adds a
        // Leave.
        if (status == UsbStatus::NoDevice && !address.left) {
            address.left = true;
            ReplayStep& step = script.steps.emplace_back();
            step.kind = ReplayStep::Kind::Leave;
            step.frame = r.frame;
            step.connection = *address.connection;
            step.at = at;
            continue;
        }
        // Control data already went into its step's answer. What remains is data from the
        // instrument; isochronous transfers are left out.
        if (status != UsbStatus::Ok || !in || r.transfer == Transfer::Control) continue;
        if (r.transfer == Transfer::Bulk || r.transfer == Transfer::Interrupt) {
            ReplayStep& step = script.steps.emplace_back();
            step.kind = r.transfer == Transfer::Bulk ? ReplayStep::Kind::BulkIn
                                                     : ReplayStep::Kind::Interrupt;
            step.frame = r.frame;
            step.endpoint = r.endpoint;
            step.answer = r.data;
            step.connection = *address.connection;
            step.at = at;
        }
    }
    if (script.connections.empty()) {
        error = "no instrument in it: no device descriptor followed by its configuration";
        return std::nullopt;
    }
    return script;
}

}  // namespace tamby::sim
