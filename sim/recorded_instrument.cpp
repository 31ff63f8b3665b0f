/*
 * Plays a captured USB session back as a device: the program must send the capture's requests in
 * order and byte for byte, and gets the captured answers. next_ walks through the script. Match
 * consumes a step of the program's, Follow then collects what the device did by itself up to the
 * program's next step, and Run carries that out on the host. The shared state is used under
 * mutex_, while the mismatch callback and the host are called with it released. The first
 * difference sets ended_, after which no further step is played.
 */
#include "sim/recorded_instrument.h"

#include <algorithm>
#include <cstdio>

#include "driver/descriptor_reader.h"
#include "driver/device_profile.h"

namespace tamby::sim {
namespace {

using driver::UsbStatus;

// Bytes shown of a transfer that differs: from a little before the first
// byte that differs.
constexpr std::size_t kShown = 24;
constexpr std::size_t kShownBefore = 8;
// A connection after leaving comes back at the capture's pace, no slower
// than this.
constexpr auto kLongestReturn = std::chrono::milliseconds(100);

// Shows at most kShown bytes from `from` on, with dots at either end where bytes are left out.
std::string Hex(std::span<const std::uint8_t> bytes, std::size_t from) {
    std::string text;
    char byte[4];
    const std::size_t end = std::min(bytes.size(), from + kShown);
    if (from > 0) text += "... ";
    for (std::size_t i = from; i < end; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
        if (i > from) text += ' ';
        text += byte;
    }
    if (end < bytes.size()) text += " ...";
    return text;
}

// "26 bytes [00 00 00 1a ...]", from byte `from` on.
std::string Bytes(std::span<const std::uint8_t> bytes, std::size_t from) {
    std::string text = std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
    if (bytes.empty()) return text;
    if (from > 0) text += ", from byte " + std::to_string(from) + ",";
    return text + " [" + Hex(bytes, from) + "]";
}

// Where two byte strings first differ, and where to start showing them.
std::size_t ShowFrom(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // The comparison stops at the end of the shorter string, so 10 bytes against the same 10 and 2
    // more differ at byte 10.
    const auto [at, ignored] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    const auto first = static_cast<std::size_t>(at - a.begin());
    // A difference at byte 20 is shown from byte 12, one at byte 5 from the start.
    return first > kShownBefore ? first - kShownBefore : 0;
}

const char* KindName(ReplayStep::Kind kind) {
    switch (kind) {
        case ReplayStep::Kind::Control:
            return "control request";
        case ReplayStep::Kind::BulkOut:
            return "bulk-out frame";
        default:
            return "step";
    }
}

}  // namespace

std::string DescribeStep(const ReplayStep& step) {
    char text[96];
    if (step.kind == ReplayStep::Kind::Control) {
        const auto setup = step.setup.ToBytes();
        std::snprintf(text, sizeof text, "frame %zu (control request [%s])", step.frame,
                      Hex(setup, 0).c_str());
    } else {
        std::snprintf(text, sizeof text, "frame %zu (bulk-out to endpoint 0x%02x, %zu bytes)",
                      step.frame, step.endpoint, step.sent.size());
    }
    return text;
}

RecordedInstrument::RecordedInstrument(ReplayScript script, Mismatch mismatch)
    : script_(std::move(script)), mismatch_(std::move(mismatch)) {}

// True once no step of the program's is left, even if some of the device's own steps have yet to
// be played. A mismatch makes it false for good.
bool RecordedInstrument::Played() const {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    return std::none_of(script_.steps.begin() + static_cast<std::ptrdiff_t>(next_),
                        script_.steps.end(), [](const ReplayStep& s) { return s.FromProgram(); });
}

driver::UsbDeviceDescriptor RecordedInstrument::DeviceDescriptor() const {
    // A descriptor that cannot be read comes back as a default one, not as an error.
    std::lock_guard lock(mutex_);
    return driver::ReadDeviceDescriptor(script_.connections[connection_].device)
        .value_or(driver::UsbDeviceDescriptor{});
}

std::vector<driver::UsbInterface> RecordedInstrument::Interfaces() const {
    // ConfigurationBytes takes the lock and returns a copy, so the parsing here runs without it.
    const auto configuration = driver::ReadConfiguration(ConfigurationBytes());
    if (!configuration) return {};
    return driver::ChooseInterfaces(*configuration);
}

std::vector<std::uint8_t> RecordedInstrument::ConfigurationBytes() const {
    std::lock_guard lock(mutex_);
    return script_.connections[connection_].configuration;
}

std::uint8_t RecordedInstrument::InterfaceNumber() const {
    const auto interfaces = Interfaces();
    for (const auto& i : interfaces) {
        if (i.interfaceClass == driver::profile::kInterfaceClass) return i.number;
    }
    // With no interface of the profile's class, the first one stands in, or 0 when there is none.
    return interfaces.empty() ? 0 : interfaces.front().number;
}

driver::UsbStatus RecordedInstrument::ControlRequest(const driver::SetupPacket& setup,
                                                     std::span<const std::uint8_t> dataOut,
                                                     std::vector<std::uint8_t>& dataIn) {
    // These requests never move next_, so the host may send them at any time and as often as it
    // likes, even after a mismatch.
    if (IsEnumerationRequest(setup)) {
        // The same in every connection: answered from its descriptors.
        if (setup.bRequest != usb::kRequestGetDescriptor) return UsbStatus::Ok;
        // The high byte of wValue is the descriptor's type and the low byte its index: 0x0200 asks
        // for configuration 0. Types other than device and configuration are stalled.
        const auto type = static_cast<std::uint8_t>(setup.wValue >> 8);
        std::lock_guard lock(mutex_);
        const ReplayConnection& c = script_.connections[connection_];
        if (type == usb::kDescriptorDevice) {
            dataIn = c.device;
        } else if (type == usb::kDescriptorConfiguration && (setup.wValue & 0xFF) == 0) {
            dataIn = c.configuration;
        } else {
            return UsbStatus::Stall;
        }
        return UsbStatus::Ok;
    }
    std::string mismatch;
    std::vector<Action> actions;
    driver::VirtualDeviceHost* host;
    UsbStatus status = UsbStatus::Timeout;  // after a mismatch nothing is answered
    {
        std::lock_guard lock(mutex_);
        // A device-to-host request sends no data, so its dataOut is left out of the comparison.
        if (const ReplayStep* step =
                Match(ReplayStep::Kind::Control, &setup,
                      setup.DeviceToHost() ? std::span<const std::uint8_t>() : dataOut, mismatch)) {
            // Copied while the lock is held, since `step` points into script_.
            dataIn = step->answer;
            status = step->status;
            Follow(actions);
        }
        host = host_;
    }
    // With the lock released, the callback and the host can call back into this object. Run comes
    // before the return, so what the device sent next is already queued when the request
    // completes.
    if (!mismatch.empty()) mismatch_(mismatch);
    Run(actions, host);
    return status;
}

void RecordedInstrument::OnBulkOut(std::uint8_t, std::span<const std::uint8_t> data) {
    std::string mismatch;
    std::vector<Action> actions;
    driver::VirtualDeviceHost* host;
    {
        std::lock_guard lock(mutex_);
        if (Match(ReplayStep::Kind::BulkOut, nullptr, data, mismatch)) Follow(actions);
        host = host_;
    }
    if (!mismatch.empty()) mismatch_(mismatch);
    Run(actions, host);
}

void RecordedInstrument::OnConnected(driver::VirtualDeviceHost& host) {
    std::vector<Action> actions;
    {
        std::lock_guard lock(mutex_);
        // Kept until OnDisconnected; the other callbacks copy the pointer under the lock and use
        // it afterwards.
        host_ = &host;
        // What it sent as it came, before any request.
        if (!ended_) Follow(actions);
    }
    Run(actions, &host);
}

void RecordedInstrument::OnDisconnected() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
}

const ReplayStep* RecordedInstrument::Match(ReplayStep::Kind kind, const driver::SetupPacket* setup,
                                            std::span<const std::uint8_t> sent,
                                            std::string& mismatch) {
    // Leaves `mismatch` empty, so only the first difference is reported.
    if (ended_) return nullptr;
    // Set in advance, so that each early return below ends the replay.
    ended_ = true;  // until it is found the same
    std::string what = KindName(kind);
    if (setup) {
        const auto bytes = setup->ToBytes();
        what += " [" + Hex(bytes, 0) + "]";
    }
    // Every step has been consumed, so there is nothing left to compare with.
    if (next_ == script_.steps.size()) {
        mismatch = "ERROR: The program's " + what + " comes after the last one of the capture";
        if (!script_.steps.empty())
            mismatch += " (frame " + std::to_string(script_.steps.back().frame) + ")";
        mismatch += "; it sent " + Bytes(sent, 0) + ".";
        return nullptr;
    }
    const ReplayStep& step = script_.steps[next_];
    const std::string expected = DescribeStep(step);
    if (step.kind != kind) {
        mismatch = "ERROR: The program's request differs from the capture at " + expected +
                   ": it sent a " + what + " (" + Bytes(sent, 0) + ").";
        return nullptr;
    }
    if (setup) {
        const auto want = step.setup.ToBytes();
        const auto got = setup->ToBytes();
        if (want != got) {
            mismatch = "ERROR: The program's request differs from the capture at " + expected +
                       ": expected setup [" + Hex(want, 0) + "], sent [" + Hex(got, 0) + "].";
            return nullptr;
        }
    }
    // This form of std::equal compares the lengths too, so data that is merely cut short also
    // differs.
    if (!std::equal(step.sent.begin(), step.sent.end(), sent.begin(), sent.end())) {
        const std::size_t from = ShowFrom(step.sent, sent);
        mismatch = "ERROR: The program's request differs from the capture at " + expected +
                   ": expected " + Bytes(step.sent, from) + ", sent " + Bytes(sent, from) + ".";
        return nullptr;
    }
    ended_ = false;
    ++next_;
    return &step;
}

// Called with mutex_ held; it only collects, and the caller hands the actions to Run once the lock
// is released. The program's next step is left in place for Match.
void RecordedInstrument::Follow(std::vector<Action>& actions) {
    bool left = false;
    while (next_ < script_.steps.size() && !script_.steps[next_].FromProgram()) {
        const ReplayStep& step = script_.steps[next_];
        ++next_;
        switch (step.kind) {
            case ReplayStep::Kind::BulkIn:
                actions.push_back({Action::Kind::BulkIn, step.answer, {}});
                break;
            case ReplayStep::Kind::Interrupt:
                actions.push_back({Action::Kind::Interrupt, step.answer, {}});
                break;
            case ReplayStep::Kind::Leave:
                // Only noted for now: if a Connection step follows, the two become a single
                // LeaveAndReturn.
                left = true;
                break;
            case ReplayStep::Kind::Connection: {
                // Back as the capture's next connection, after the time it
                // was away (the program's bounds are not what is played).
                const std::size_t here = next_ - 1;
                // Counted from the step just before. A gap of 30 ms is kept, 2 s becomes 100 ms,
                // and no gap at all becomes 1 ms.
                const auto since = here > 0 ? script_.steps[here - 1].at : step.at;
                auto away = std::chrono::duration_cast<std::chrono::milliseconds>(step.at - since);
                away = std::clamp(away, std::chrono::milliseconds(1), kLongestReturn);
                // From here on the descriptors and the interface number are those of the new
                // connection.
                connection_ = step.connection;
                actions.push_back({Action::Kind::LeaveAndReturn, {}, away});
                // OnConnected calls Follow again and goes on from next_.
                return;  // what follows is the new connection's
            }
            default:
                break;
        }
    }
    // No connection followed, so the device leaves for good, after the data collected before it.
    if (left) actions.push_back({Action::Kind::Leave, {}, {}});
}

void RecordedInstrument::Run(const std::vector<Action>& actions, driver::VirtualDeviceHost* host) {
    // The device was disconnected in the meantime, and the actions are dropped.
    if (host == nullptr) return;
    // InterfaceNumber takes mutex_ and parses the configuration, so it is left out when there is
    // nothing to do.
    const std::uint8_t number = actions.empty() ? 0 : InterfaceNumber();
    for (const Action& action : actions) {
        switch (action.kind) {
            case Action::Kind::BulkIn:
                host->QueueBulkIn(number, action.data);
                break;
            case Action::Kind::Interrupt: {
                std::array<std::uint8_t, 16> packet{};
                // A packet is always 16 bytes: shorter data is padded with zeros, longer data is
                // cut.
                std::copy_n(action.data.begin(), std::min(action.data.size(), packet.size()),
                            packet.begin());
                host->QueueInterrupt(number, packet);
                break;
            }
            case Action::Kind::Leave:
                host->Disconnect(std::nullopt);
                break;
            case Action::Kind::LeaveAndReturn:
                host->Disconnect(action.after);
                break;
        }
    }
}

}  // namespace tamby::sim
