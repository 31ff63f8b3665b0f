/*
 * Keeps a mutex-guarded, ordered log of what happened at the instrument. Entries are appended
 * through Add, directly or by way of AddFrame, and the readers filter by kind. Each reader returns
 * copies made under the lock, so its result stays valid while more entries arrive.
 */
#include "sim/transcript.h"

#include <algorithm>

namespace tamby::sim {
namespace {

// Big-endian: bytes 00 00 01 02 give 258. The caller makes sure that four bytes follow `at`.
std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

}  // namespace

void Transcript::Add(TranscriptEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

void Transcript::AddFrame(Kind kind, std::vector<std::uint8_t> frame, std::uint32_t value) {
    TranscriptEntry entry{kind};
    // Bytes 4 to 15 hold the three fields, so a shorter transfer keeps them at 0. They are read
    // before the frame is moved away below.
    if (frame.size() >= 16) {
        entry.protocolId = Word(frame, 4);
        entry.protocolVersion = Word(frame, 8);
        entry.messageId = Word(frame, 12);
    }
    entry.frame = std::move(frame);
    entry.value = value;
    // Add takes the lock; holding it here as well would deadlock, since the mutex is not
    // recursive.
    Add(std::move(entry));
}

void Transcript::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

std::vector<TranscriptEntry> Transcript::Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::size_t Transcript::Count(Kind kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [kind](const auto& e) { return e.kind == kind; }));
}

// A frame under 16 bytes is stored with zero ids, so it is found only when both ids asked for are
// 0.
std::vector<TranscriptEntry> Transcript::Frames(Kind kind, std::uint32_t protocolId,
                                                std::uint32_t messageId) const {
    std::lock_guard lock(mutex_);
    std::vector<TranscriptEntry> out;
    for (const auto& e : entries_) {
        if (e.kind == kind && e.protocolId == protocolId && e.messageId == messageId) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<std::string> Transcript::Texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : entries_) {
        if (e.kind == Kind::Text) out.push_back(e.text);
    }
    return out;
}

std::vector<std::uint32_t> Transcript::ProgressValues() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> out;
    for (const auto& e : entries_) {
        if (e.kind == Kind::Progress) out.push_back(e.value);
    }
    return out;
}

std::vector<std::uint32_t> Transcript::Modes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> out;
    for (const auto& e : entries_) {
        if (e.kind == Kind::Mode) out.push_back(e.value);
    }
    return out;
}

}  // namespace tamby::sim
