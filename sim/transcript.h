#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// What happened at the instrument, in order: every frame in and out, frames
// it dropped, what its display showed, its mode changes, its arrivals on and
// departures from the bus, and the faults it played. Safe to read from any
// thread while the instrument runs.

namespace tamby::sim {

struct TranscriptEntry {
    enum class Kind {
        FrameIn,       // a frame from the host that the instrument took
        FrameOut,      // a frame the instrument sent, as it went on the wire
        Dropped,       // a transfer from the host it dropped; value: the port error code
        DisplayBegin,  // the host took the display
        DisplayEnd,    // the host gave it back
        Text,          // field, text
        Progress,      // field, value
        Mode,          // value: the mode it now runs
        Arrived,       // joined the bus
        Left,          // left the bus
        Fault,         // text: which fault was played
    };

    TranscriptEntry(Kind kind) : kind(kind) {}  // NOLINT: implicit on purpose

    Kind kind;
    // Frames: the header fields (0 for a transfer under 16 bytes) and the bytes.
    std::uint32_t protocolId = 0;
    std::uint32_t protocolVersion = 0;
    std::uint32_t messageId = 0;
    std::vector<std::uint8_t> frame;
    std::uint32_t field = 0;
    std::uint32_t value = 0;
    std::string text;
};

class Transcript {
public:
    using Kind = TranscriptEntry::Kind;

    void Add(TranscriptEntry entry);
    // A frame entry with its header fields taken from the bytes.
    void AddFrame(Kind kind, std::vector<std::uint8_t> frame, std::uint32_t value = 0);
    void Clear();

    std::vector<TranscriptEntry> Entries() const;
    std::size_t Count(Kind kind) const;
    // Frames of one kind for one protocol slot and message id.
    std::vector<TranscriptEntry> Frames(Kind kind, std::uint32_t protocolId,
                                        std::uint32_t messageId) const;
    std::vector<std::string> Texts() const;
    std::vector<std::uint32_t> ProgressValues() const;
    std::vector<std::uint32_t> Modes() const;

private:
    mutable std::mutex mutex_;  // lock rank 70 (driver/lock_ranks.h)
    std::vector<TranscriptEntry> entries_;
};

}  // namespace tamby::sim
