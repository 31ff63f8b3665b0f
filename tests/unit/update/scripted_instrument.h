#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_port.h"

namespace tamby::test {

// Big-endian payload builder.
struct Bytes {
    std::vector<uint8_t> v;
    Bytes& u8(uint32_t x) {
        v.push_back(static_cast<uint8_t>(x));
        return *this;
    }
    Bytes& u16(uint32_t x) { return u8(x >> 8).u8(x); }
    Bytes& u32(uint32_t x) { return u16(x >> 16).u16(x); }
};

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset, unsigned width);

// The instrument's side of the IT and UI conversations on a CTestPort:
// answers every request the host sent, in order, until the host is quiet, and
// keeps what the host wrote to the display.
class ScriptedInstrument {
public:
    static constexpr uint32_t kIT = 2;
    static constexpr uint32_t kUI = 6;

    explicit ScriptedInstrument(CTestPort& port) : port(port) {}

    uint32_t startAddress = 0x00100000;
    uint32_t blockSize = 4096;
    // UI display fields: kind, param, extra.
    std::vector<std::array<uint8_t, 3>> fields;
    // Called for every request first: a frame to answer with instead of the
    // usual one, an empty frame to stay silent, or nullopt for the usual one.
    std::function<std::optional<std::vector<uint8_t>>(const CTestPort::SentFrame&)> hook;

    // What the display received, e.g. "text:Erasing...", "progress:30".
    std::vector<std::string> display;

    // Answers the frames sent since the last call, and those their answers
    // cause, until nothing new is sent.
    void Run();

    // Leaves the frames sent so far unanswered (after the test cleared them).
    void Forget() { answered = port.sent.size(); }

    // The requests the host sent on a slot, by message id.
    std::vector<uint32_t> Ids(uint32_t slot) const;
    std::vector<CTestPort::SentFrame> Frames(uint32_t slot, uint32_t messageId) const;

    static std::vector<uint8_t> Ack(uint32_t messageId, uint32_t result);

private:
    std::optional<std::vector<uint8_t>> Answer(const CTestPort::SentFrame& frame);

    CTestPort& port;
    size_t answered = 0;
};

}  // namespace tamby::test
