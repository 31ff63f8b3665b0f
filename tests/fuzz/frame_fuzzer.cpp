// Received transfers through the port's frame check and the dispatch and
// message readers of all three protocols.
//
// Input: one flag byte, then the transfer. With bit 0 of the flag set the
// length field and CRC are made right first, so that most inputs get past
// the frame check into the dispatch; the rest test the check itself.

#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/crc16.h"
#include "comm/msg_buffer.h"
#include "tests/fuzz/protocol_sinks.h"
#include "tests/support/test_port.h"

namespace {

struct Receivers {
    tamby::test::CTestPort port;
    tamby::fuzz::CtrlSink ctrl{&port};
    tamby::fuzz::ItSink it{&port};
    tamby::fuzz::UiSink ui{&port};

    Receivers() {
        port.RegisterProtocol(ctrl);
        port.RegisterProtocol(it);
        port.RegisterProtocol(ui);
    }
};

void Seal(std::vector<uint8_t>& frame) {
    const size_t n = frame.size();
    if (n < 18) return;
    const auto length = static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    const uint16_t crc = Torvin::Comm::Crc16(frame.data(), n - 2);
    frame[n - 2] = static_cast<uint8_t>(crc >> 8);
    frame[n - 1] = static_cast<uint8_t>(crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Receivers* receivers = new Receivers;
    if (size < 1) return 0;
    std::vector<uint8_t> transfer(data + 1, data + size);
    if (data[0] & 1) Seal(transfer);
    // A fresh buffer of exactly the transfer's size, as the USB port hands it.
    auto* bytes = new uint8_t[transfer.size()];
    if (!transfer.empty()) std::memcpy(bytes, transfer.data(), transfer.size());
    Torvin::Comm::CMsgBuffer buffer(static_cast<const uint8_t*>(bytes),
                                    static_cast<uint32_t>(transfer.size() * 8));
    receivers->port.ProcessFrame(buffer);
    delete[] bytes;
    return 0;
}
