/*
 * Plays the instrument in tests by turning frames the host has sent into canned replies. Run walks
 * port.sent from the answered index, lets the hook decide first, then falls back to Answer, and
 * hands the reply to port.Receive. A reply can make the host send again, so one call can carry a
 * whole conversation. Ids and Frames filter the same log by slot for assertions.
 */
#include "tests/unit/update/scripted_instrument.h"

#include <algorithm>
#include <string>

namespace tamby::test {

// Big-endian read in which bytes past the end count as zero: width 2 at offset 0 of the single
// byte 0x12 gives 0x1200.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset, unsigned width) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value = value << 8 | (offset + i < bytes.size() ? bytes[offset + i] : 0);
    }
    return value;
}

std::vector<uint8_t> ScriptedInstrument::Ack(uint32_t messageId, uint32_t result) {
    return CTestPort::MakeFrame(kIT, 1, messageId, Bytes().u16(result).v);
}

void ScriptedInstrument::Run() {
    while (answered < port.sent.size()) {
        // A copy, because Receive may make the host send and so grow port.sent while this frame is
        // in use.
        const CTestPort::SentFrame frame = port.sent[answered++];
        std::optional<std::vector<uint8_t>> reply;
        if (hook) reply = hook(frame);
        if (!reply) reply = Answer(frame);
        // An empty frame from the hook stops here without reaching Answer, whereas nullopt from it
        // has already been replaced by the usual reply.
        if (reply && !reply->empty()) port.Receive(*reply);
    }
}

std::optional<std::vector<uint8_t>> ScriptedInstrument::Answer(const CTestPort::SentFrame& frame) {
    const std::vector<uint8_t> payload = frame.Payload();
    if (frame.ProtocolId() == kIT) {
        switch (frame.MessageId()) {
            case 0: {  // CQryInfo: the store, then two empty lists
                Bytes info;
                info.u16(1).u32(startAddress).u32(0x00600000).u32(blockSize).u16(0).u16(0);
                return CTestPort::MakeFrame(kIT, 1, 1, info.v);
            }
            // Requests have even ids and are acknowledged with the next odd one, so 4 is answered
            // by 5 with result 0.
            case 2:
            case 4:
            case 6:
            case 8:
                return Ack(frame.MessageId() + 1, 0);
        }
        return std::nullopt;
    }
    if (frame.ProtocolId() == kUI) {
        switch (frame.MessageId()) {
            case 0:  // CReqBegin
            case 2:  // CReqEnd
                return CTestPort::MakeFrame(kUI, 1, frame.MessageId() + 1, Bytes().u32(0).v);
            case 4: {  // CQryInfo
                Bytes info;
                info.u32(0).u8(static_cast<uint32_t>(fields.size()));
                for (const auto& f : fields) info.u8(f[0]).u8(f[1]).u8(f[2]);
                return CTestPort::MakeFrame(kUI, 1, 5, info.v);
            }
            case 6: {  // CReqText: field, two parameters, counted string
                // The count sits at offset 3 and the text at 7. Both ends are clamped to the
                // payload: 12 bytes with a count of 20 yield the 5 bytes from 7 to 12.
                const size_t length = Word(payload, 3, 4);
                const size_t begin = std::min<size_t>(payload.size(), 7);
                const size_t end = std::min(payload.size(), begin + length);
                display.push_back("text:" +
                                  std::string(payload.begin() + begin, payload.begin() + end));
                return std::nullopt;
            }
            case 7:  // CReqProgress: field, flag, param2, value
                display.push_back("progress:" + std::to_string(Word(payload, 3, 1)));
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<uint32_t> ScriptedInstrument::Ids(uint32_t slot) const {
    std::vector<uint32_t> ids;
    for (const auto& frame : port.sent) {
        if (frame.ProtocolId() == slot) ids.push_back(frame.MessageId());
    }
    return ids;
}

std::vector<CTestPort::SentFrame> ScriptedInstrument::Frames(uint32_t slot,
                                                             uint32_t messageId) const {
    std::vector<CTestPort::SentFrame> frames;
    for (const auto& frame : port.sent) {
        if (frame.ProtocolId() == slot && frame.MessageId() == messageId) frames.push_back(frame);
    }
    return frames;
}

}  // namespace tamby::test
