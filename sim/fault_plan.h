#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Faults a test switches on in a virtual Tamby, each at a chosen step: "no
// answer to the 3rd CReqXfrData" is
//
//   tamby.AddFault(Fault::NoAnswer({Request::XfrData, 3}));
//
// A Fault is a plain value, so a table of them drives a table-driven test.

namespace tamby::sim {

// The requests a host sends, by protocol.
enum class Request {
    // Ctrl
    QryVersion,
    QryProtocol,
    Reboot,
    Boot,
    QryVersionSpec,
    SetSerial,
    // IT
    ItQryInfo,
    XfrBegin,
    XfrData,
    XfrEnd,
    Erase,
    ItReset,
    // UI
    UiQryInfo,
    UiBegin,
    UiEnd,
    UiText,
    UiProgress,
};
inline constexpr std::size_t kRequestCount = static_cast<std::size_t>(Request::UiProgress) + 1;

const char* RequestName(Request request);

// The n-th request of a kind the instrument took since it was made
// (1-based); occurrence 0 is every one of them.
struct Step {
    Request request = Request::QryVersion;
    std::uint32_t occurrence = 1;
};

struct Fault {
    enum class Kind {
        NoAnswer,  // the request is swallowed: no effect, no answer
        // Answered with result (or status) `value`, without effect; an answer
        // without such a field goes out as usual.
        Result,
        CorruptCrc,     // the answer's CRC is wrong
        WrongLength,    // the answer's length field is one more than its bytes
        WrongVersion,   // the answer carries protocol version `value`
        LeaveBus,       // instead of answering, it leaves the bus (back after `away`)
        Slow,           // the answer comes `value` milliseconds late
        StayInOsMode,   // at a Reboot: it restarts, but in its OS mode
        ReportVersion,  // at a Reboot: the OS then reports version `value`, build `build`
        // USB faults: the request is not answered and, from then on,
        NakBulkOut,    // its bulk-out pipe takes nothing more, this request's data first
        StallBulkIn,   // its bulk-in pipe halts
        StallBulkOut,  // its bulk-out pipe halts, refusing this request's data
        // ... or it is answered and, from then on,
        StallInterruptIn,  // its interrupt-in pipe halts
        InterruptFlood,    // its interrupt-in pipe has a packet at every poll
        // Settings, in force from when the fault is added; the step is not used.
        MaxMessageSize,  // vendor request 8 and the longest frame taken: `value`
        EraseBlockSize,  // the store's erase block size: `value`
        LinkRate,        // bytes per second of its link: `value` (read when plugged)
        RebootTime,      // how long a reboot keeps it off the bus: `value` ms
        ControlSilent,   // its vendor control requests are never answered
        ControlSlow,     // each vendor control request is answered `value` ms late
    };

    Kind kind = Kind::NoAnswer;
    Step at;
    std::uint64_t value = 0;
    std::uint16_t build = 0;
    // LeaveBus: how long it stays away; empty: until plugged again.
    std::optional<std::chrono::milliseconds> away;

    static Fault NoAnswer(Step at) { return Of(Kind::NoAnswer, at); }
    static Fault WithResult(Step at, std::uint32_t result = 1) {
        return Of(Kind::Result, at, result);
    }
    static Fault CorruptCrc(Step at) { return Of(Kind::CorruptCrc, at); }
    static Fault WrongLength(Step at) { return Of(Kind::WrongLength, at); }
    static Fault WrongVersion(Step at, std::uint32_t version) {
        return Of(Kind::WrongVersion, at, version);
    }
    static Fault LeaveBus(Step at, std::optional<std::chrono::milliseconds> away = std::nullopt) {
        Fault fault = Of(Kind::LeaveBus, at);
        fault.away = away;
        return fault;
    }
    static Fault Slow(Step at, std::chrono::milliseconds delay) {
        return Of(Kind::Slow, at, static_cast<std::uint64_t>(delay.count()));
    }
    static Fault StayInOsMode(Step at = {Request::Reboot, 0}) { return Of(Kind::StayInOsMode, at); }
    static Fault ReportVersion(std::uint16_t version, std::uint16_t build,
                               Step at = {Request::Reboot, 0}) {
        Fault fault = Of(Kind::ReportVersion, at, version);
        fault.build = build;
        return fault;
    }
    static Fault MaxMessageSize(std::uint32_t bytes) { return Of(Kind::MaxMessageSize, {}, bytes); }
    static Fault EraseBlockSize(std::uint32_t bytes) { return Of(Kind::EraseBlockSize, {}, bytes); }
    static Fault LinkRate(std::uint64_t bytesPerSecond) {
        return Of(Kind::LinkRate, {}, bytesPerSecond);
    }
    static Fault RebootTime(std::uint64_t milliseconds) {
        return Of(Kind::RebootTime, {}, milliseconds);
    }
    static Fault ControlSilent() { return Of(Kind::ControlSilent, {}); }
    static Fault ControlSlow(std::uint64_t milliseconds) {
        return Of(Kind::ControlSlow, {}, milliseconds);
    }
    // NakBulkOut, StallBulkIn, StallBulkOut, StallInterruptIn, InterruptFlood.
    static Fault OnUsb(Kind kind, Step at) { return Of(kind, at); }

    bool IsSetting() const { return kind >= Kind::MaxMessageSize; }
    // "NoAnswer at XfrData #3", for the transcript and test names.
    std::string Describe() const;

private:
    static Fault Of(Kind kind, Step at, std::uint64_t value = 0) {
        Fault fault;
        fault.kind = kind;
        fault.at = at;
        fault.value = value;
        return fault;
    }
};

// The faults in force and how many requests of each kind were taken.
class FaultPlan {
public:
    void Add(const Fault& fault) { faults_.push_back(fault); }
    void Clear() { faults_.clear(); }

    // Counts one request and returns the step faults for this occurrence.
    std::vector<Fault> Take(Request request);
    std::uint32_t Count(Request request) const {
        return counts_[static_cast<std::size_t>(request)];
    }

private:
    std::vector<Fault> faults_;
    std::array<std::uint32_t, kRequestCount> counts_{};
};

}  // namespace tamby::sim
