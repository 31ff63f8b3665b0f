/*
 * Converts between the text form of simulator faults and settings and the Fault struct, and writes
 * the help for it. Two tables drive everything: kRequests names the requests, kKinds names the
 * faults and settings and says what value each takes. ParseFault splits the text at the first
 * colon; what stands before it names the request, and ParseKind reads the rest. Without a colon
 * the whole text is read as a setting. FormatFault goes the other way through the same tables.
 */
#include "sim/fault_notation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/number_text.h"
#include "sim/firmware_version.h"

namespace tamby::sim {
namespace {

struct RequestEntry {
    std::string_view name;
    Request request;
};

// The rows must stay in the order of the Request values, because FormatFault indexes the table
// with them, and grouped by protocol, because FaultHelp cuts it into runs of 6, 6 and 5. A row out
// of place would still parse but print under another name.
constexpr std::array<RequestEntry, kRequestCount> kRequests{{
    {"qry-version", Request::QryVersion},
    {"qry-protocol", Request::QryProtocol},
    {"reboot", Request::Reboot},
    {"boot", Request::Boot},
    {"qry-version-spec", Request::QryVersionSpec},
    {"set-serial", Request::SetSerial},
    {"it-qry-info", Request::ItQryInfo},
    {"xfr-begin", Request::XfrBegin},
    {"xfr-data", Request::XfrData},
    {"xfr-end", Request::XfrEnd},
    {"erase", Request::Erase},
    {"it-reset", Request::ItReset},
    {"ui-qry-info", Request::UiQryInfo},
    {"ui-begin", Request::UiBegin},
    {"ui-end", Request::UiEnd},
    {"ui-text", Request::UiText},
    {"ui-progress", Request::UiProgress},
}};

// What follows a fault's or setting's name.
enum class Value {
    None,
    Number,        // up to `max`
    OptionalTime,  // none, or milliseconds
    Version,       // VERSION/BUILD: 2.15/650
};

// Long enough to watch, short enough to stay clear of any clock's range.
constexpr std::uint64_t kMaxMilliseconds = 24ull * 60 * 60 * 1000;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// `max` bounds Number and OptionalTime values; the other two leave it at 0, unread. `argument` is
// printed straight after the name, in the help and in error messages, so it carries its own equals
// sign.
struct KindEntry {
    std::string_view name;
    Fault::Kind kind;
    Value value;
    std::uint64_t max;
    std::string_view argument;  // for the help
    std::string_view help;
};

// Lookups search the whole table, so row order matters only to the help, which lists rows as they
// stand here.
constexpr std::array<KindEntry, 20> kKinds{{
    {"no-answer", Fault::Kind::NoAnswer, Value::None, 0, "",
     "the request is swallowed: no effect, no answer"},
    {"result", Fault::Kind::Result, Value::Number, kMax32, "=N",
     "answered with result (or status) N, without effect"},
    {"corrupt-crc", Fault::Kind::CorruptCrc, Value::None, 0, "", "the answer's CRC is wrong"},
    {"wrong-length", Fault::Kind::WrongLength, Value::None, 0, "",
     "the answer's length field is one more than its bytes"},
    {"wrong-version", Fault::Kind::WrongVersion, Value::Number, kMax32, "=N",
     "the answer carries protocol version N"},
    {"leave-bus", Fault::Kind::LeaveBus, Value::OptionalTime, kMaxMilliseconds, "[=MS]",
     "it leaves the bus instead of answering; back after MS ms, or never"},
    {"slow", Fault::Kind::Slow, Value::Number, kMaxMilliseconds, "=MS",
     "the answer comes MS milliseconds late"},
    {"stay-in-os-mode", Fault::Kind::StayInOsMode, Value::None, 0, "",
     "its next reboot brings it back in its OS mode"},
    {"report-version", Fault::Kind::ReportVersion, Value::Version, 0, "=V/B",
     "the OS it next starts reports version V (e.g. 2.15), build B"},
    {"nak-bulk-out", Fault::Kind::NakBulkOut, Value::None, 0, "",
     "its bulk-out pipe takes nothing from then on, this request first"},
    {"stall-bulk-in", Fault::Kind::StallBulkIn, Value::None, 0, "",
     "no answer: its bulk-in pipe halts instead"},
    {"stall-bulk-out", Fault::Kind::StallBulkOut, Value::None, 0, "",
     "its bulk-out pipe halts, refusing the request"},
    {"stall-interrupt-in", Fault::Kind::StallInterruptIn, Value::None, 0, "",
     "its interrupt-in pipe halts"},
    {"interrupt-flood", Fault::Kind::InterruptFlood, Value::None, 0, "",
     "its interrupt-in pipe has a packet at every poll from then on"},
    {"max-message-size", Fault::Kind::MaxMessageSize, Value::Number, kMax32, "=BYTES",
     "the longest frame it takes (and reports)"},
    {"erase-block-size", Fault::Kind::EraseBlockSize, Value::Number, kMax32, "=BYTES",
     "its store's erase block size"},
    {"link-rate", Fault::Kind::LinkRate, Value::Number, kMax64, "=BYTES",
     "bytes per second of its link; 0 for no limit"},
    {"reboot-time", Fault::Kind::RebootTime, Value::Number, kMaxMilliseconds, "=MS",
     "how long a reboot keeps it off the bus"},
    {"control-silent", Fault::Kind::ControlSilent, Value::None, 0, "",
     "its vendor control requests are never answered"},
    {"control-slow", Fault::Kind::ControlSlow, Value::Number, kMaxMilliseconds, "=MS",
     "it answers each vendor control request MS late"},
}};

// Relies on the order of Fault::Kind: MaxMessageSize is the first setting and everything after it
// is one too. A request fault added at the end of the enum would be taken for a setting and
// refused after a request.
bool IsSetting(Fault::Kind kind) { return kind >= Fault::Kind::MaxMessageSize; }

const RequestEntry* FindRequest(std::string_view name) {
    for (const RequestEntry& entry : kRequests) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

const KindEntry* FindKind(std::string_view name) {
    for (const KindEntry& entry : kKinds) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

const KindEntry& EntryOf(Fault::Kind kind) {
    for (const KindEntry& entry : kKinds) {
        if (entry.kind == kind) return entry;
    }
    // Keeps the reference valid for a kind without a row, which would then be formatted as
    // no-answer; each new kind therefore needs its row.
    return kKinds[0];
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A decimal number (or hexadecimal after 0x) of digits only and at most `max`.
std::optional<std::uint64_t> Number(std::string_view text, std::uint64_t max) {
    return ParseNumber(text, 0, max, NumberForm::DecimalOrHex);
}

std::string ValueHint(const KindEntry& entry) {
    switch (entry.value) {
        case Value::Version:
            return std::string(kFirmwareVersionHint);
        case Value::Number:
        case Value::OptionalTime:
            return "a number from 0 to " + std::to_string(entry.max);
        // ParseKind refuses a value for these kinds before it asks for a hint.
        case Value::None:
            break;
    }
    return "";
}

// Reads `text` ("result=5", "no-answer", "link-rate=1216000") into `fault`.
FaultParse ParseKind(std::string_view text, Fault fault, bool setting) {
    // Without an equals sign this is npos and the name is the whole text. The position is tested
    // again below, which keeps "slow" (no value) apart from "slow=" (an empty one).
    const auto equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    const KindEntry* entry = FindKind(name);
    if (entry == nullptr) {
        return {std::nullopt, (setting ? "unknown setting " : "unknown fault ") + Quoted(name)};
    }
    // A known name on the wrong side of the notation gets a message showing the right form:
    // "erase:link-rate=5" is told that link-rate stands without a request, and "slow=5" that it
    // needs one.
    if (IsSetting(entry->kind) != setting) {
        return {std::nullopt,
                setting ? Quoted(name) + " happens at a request: REQUEST[#N]:" + std::string(name)
                        : Quoted(name) + " is a setting, without a request: " + std::string(name) +
                              std::string(entry->argument)};
    }
    fault.kind = entry->kind;
    if (equals == std::string_view::npos) {
        // A bare "leave-bus" is complete: `away` stays unset, which means the device never comes
        // back. A bare "slow" is refused, with "slow=MS" as the hint.
        if (entry->value == Value::None || entry->value == Value::OptionalTime) return {fault, ""};
        return {std::nullopt, Quoted(name) + " needs a value: " + std::string(name) +
                                  std::string(entry->argument)};
    }
    const std::string_view value = text.substr(equals + 1);
    // Even an empty value is refused here, as in "no-answer=".
    if (entry->value == Value::None) return {std::nullopt, Quoted(name) + " takes no value"};
    bool good = false;
    if (entry->value == Value::Version) {
        if (const auto version = ParseFirmwareVersion(value)) {
            good = true;
            // The two halves are kept apart: for "2.15/650" the version goes into `value` and 650
            // into `build`.
            fault.value = version->version;
            fault.build = version->build;
        }
    } else if (const auto number = Number(value, entry->max)) {
        good = true;
        fault.value = *number;
        if (entry->value == Value::OptionalTime) {
            // The delay lives in `away`, not in `value`, so "leave-bus=0" (back at once) differs
            // from a bare "leave-bus" (never back).
            fault.away = std::chrono::milliseconds(*number);
            fault.value = 0;
        }
    }
    // One message serves every kind of bad value: "slow=abc" and a number above the limit both
    // name the range, here 0 to 86400000.
    if (!good) {
        return {std::nullopt,
                "bad value " + Quoted(value) + " in " + Quoted(text) + ": " + ValueHint(*entry)};
    }
    return {fault, ""};
}

}  // namespace

// Returns either a fault with an empty error text or no fault with the reason.
// "xfr-data#3:result=5" gives request XfrData, occurrence 3, kind Result and value 5.
FaultParse ParseFault(std::string_view text) {
    if (text.empty()) return {std::nullopt, "empty fault"};
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        // NAME=VALUE, or a request without its fault.
        const std::string_view name = text.substr(0, text.find_first_of("#="));
        if (FindRequest(name) != nullptr) {
            return {std::nullopt,
                    Quoted(text) + " names a request but no fault: REQUEST[#N]:FAULT"};
        }
        // The size test comes first because the name may be the whole text. An unknown name with a
        // value, "foo=5", goes on to ParseKind and is reported as an unknown setting; a plain
        // "foo" could have been meant as either, and the message below says so.
        const bool assigns = name.size() < text.size() && text[name.size()] == '=';
        if (!assigns && FindKind(name) == nullptr) {
            return {std::nullopt, Quoted(name) + " is neither a request nor a setting"};
        }
        return ParseKind(text, Fault{}, true);
    }

    const std::string_view step = text.substr(0, colon);
    const auto hash = step.find('#');
    const RequestEntry* request = FindRequest(step.substr(0, hash));
    if (request == nullptr) {
        return {std::nullopt, "unknown request " + Quoted(step.substr(0, hash))};
    }
    Fault fault;
    // Occurrence 0 stands for every request of this kind, which is why a written "#0" is refused
    // below.
    fault.at = {request->request, 0};
    if (hash != std::string_view::npos) {
        // The limit makes the cast to 32 bits lossless.
        const auto occurrence = Number(step.substr(hash + 1), kMax32);
        if (!occurrence || *occurrence == 0) {
            return {std::nullopt, "bad step " + Quoted(step.substr(hash)) + ": #N counts from 1"};
        }
        fault.at.occurrence = static_cast<std::uint32_t>(*occurrence);
    }
    // A second colon stays in the remaining text: "erase:slow:5" looks for a fault named "slow:5"
    // and fails.
    return ParseKind(text.substr(colon + 1), fault, false);
}

// Writes the notation ParseFault reads. Numbers come out in decimal, so a fault given as
// "result=0x10" is written as "result=16".
std::string FormatFault(const Fault& fault) {
    const KindEntry& entry = EntryOf(fault.kind);
    std::string text;
    if (!IsSetting(fault.kind)) {
        text = std::string(kRequests[static_cast<std::size_t>(fault.at.request)].name);
        // Left out for 0, since a step without #N already means every occurrence.
        if (fault.at.occurrence != 0) text += "#" + std::to_string(fault.at.occurrence);
        text += ":";
    }
    text += entry.name;
    switch (entry.value) {
        case Value::None:
            break;
        case Value::Number:
            text += "=" + std::to_string(fault.value);
            break;
        case Value::OptionalTime:
            // No value is written when the device stays away for good; a return after 500 ms gives
            // "=500".
            if (fault.away) text += "=" + std::to_string(fault.away->count());
            break;
        case Value::Version:
            // `value` is wide enough for the numbers of other kinds, so it is cast back to the
            // version's 16 bits; the braces would not accept the narrowing by themselves.
            text +=
                "=" + FormatFirmwareVersion({static_cast<std::uint16_t>(fault.value), fault.build});
            break;
    }
    return text;
}

std::string FaultHelp() {
    std::string text =
        "Faults of the virtual instrument, each switched on with --fault SPEC (repeatable):\n"
        "\n"
        "  REQUEST[#N]:FAULT  at the N-th request of that kind since start (1 is the\n"
        "                     first); without #N, at every one\n"
        "  SETTING[=VALUE]    a setting, in force from the start\n"
        "\n"
        "Requests:\n";
    // The table runs Ctrl, IT, UI.
    constexpr std::array<std::pair<std::string_view, std::size_t>, 3> protocols{
        {{"Ctrl", 6}, {"IT", 6}, {"UI", 5}}};
    // Stops the build when a request is added until the counts above are raised. It checks only
    // the total, not that each run covers the right protocol.
    static_assert(6 + 6 + 5 == kRequestCount);
    // Runs on across the protocols: Ctrl takes rows 0 to 5, IT 6 to 11 and UI 12 to 16.
    std::size_t next = 0;
    for (const auto& [protocol, count] : protocols) {
        std::string line = "  " + std::string(protocol) + ":";
        // Pads to a common column; "  Ctrl:" is the longest label at 7 characters, and a label
        // over 8 would be cut.
        line.resize(8, ' ');
        for (std::size_t i = 0; i < count; ++i) line += " " + std::string(kRequests[next++].name);
        text += line + "\n";
    }
    // Called once for each heading, so each row appears under exactly one of them.
    auto list = [&text](bool settings) {
        for (const KindEntry& entry : kKinds) {
            if (IsSetting(entry.kind) != settings) continue;
            std::string head = "  " + std::string(entry.name) + std::string(entry.argument);
            // Help texts start at column 26, with at least two spaces before them: "
            // max-message-size=BYTES" has 24 characters and just fits, while a longer head would
            // push its own text to the right.
            head.resize(std::max<std::size_t>(head.size() + 2, 26), ' ');
            text += head + std::string(entry.help) + "\n";
        }
    };
    text += "\nFaults:\n";
    list(false);
    text += "\nSettings:\n";
    list(true);
    text +=
        "\nExamples:\n"
        "  --fault xfr-data#3:result=5     the third chunk is refused\n"
        "  --fault erase#1:no-answer       the first erase goes unanswered\n"
        "  --fault xfr-data#10:leave-bus   the cable comes out at the tenth chunk\n"
        "  --fault reboot:stay-in-os-mode  a reboot brings it back in its OS mode\n"
        "  --fault link-rate=1216000       a link as fast as full-speed USB\n"
        "  --fault control-silent          it never answers its identification\n"
        "  --fault xfr-data#2:nak-bulk-out the second chunk never goes out\n";
    return text;
}

}  // namespace tamby::sim
