/*
 * Plays the host for a simulated instrument: frames are built from big-endian fields, handed over
 * one at a time, and the answers taken apart again. SetUp makes a new instrument with an OS in its
 * store and connects it. Send returns the frames that reached the fake host during one call; Ask
 * checks that there was exactly one, and ItResult reads its first field. The fake host only
 * records a departure, so a test that reboots the instrument must call Rejoin before it can talk
 * to it again.
 */
#include "tests/unit/sim/tamby_fixture.h"

#include "tests/support/test_port.h"
#include "tools/mkimage/image_writer.h"

namespace tamby::sim::test {

Bytes Be16(std::uint16_t value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes Be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Out of range gives a marker value instead of a bad read, so a short answer shows up as a failed
// comparison.
std::uint32_t U16At(const Bytes& bytes, std::size_t at) {
    return at + 2 <= bytes.size() ? std::uint32_t{bytes[at]} << 8 | bytes[at + 1] : 0xDEAD;
}

std::uint32_t U32At(const Bytes& bytes, std::size_t at) {
    return at + 4 <= bytes.size() ? U16At(bytes, at) << 16 | U16At(bytes, at + 2) : 0xDEADBEEF;
}

// 16 header bytes and 2 CRC bytes: a 32-byte frame has 14 bytes of payload. A frame of exactly 18
// gives an empty payload, like one that is too short.
Bytes Payload(const Bytes& frame) {
    if (frame.size() < 18) return {};
    return {frame.begin() + 16, frame.end() - 2};
}

Bytes MakeContainer(std::uint16_t version, std::uint16_t build, std::uint32_t size) {
    return tools::WriteContainer(tools::ScaledContainer(size, version, build));
}

TambyConfig TambyFixture::SmallConfig() {
    TambyConfig config;
    config.storeSize = 256 * 1024;
    config.eraseBlockSize = 4096;
    config.maxMessageSize = 1024;
    // Zero is still a set time: the host is told to expect a return, unlike with an empty
    // optional.
    config.rebootTime = std::chrono::milliseconds(0);
    return config;
}

void TambyFixture::SetUp() {
    tamby = std::make_shared<VirtualTamby>(SmallConfig());
    oldOs = MakeContainer(210, 600);
    tamby->LoadStore(oldOs);
    tamby->OnConnected(host);
}

std::vector<Bytes> TambyFixture::Send(std::uint32_t protocol, std::uint32_t version,
                                      std::uint32_t id, const Bytes& payload) {
    // Answers must arrive before OnBulkOut returns; whatever was queued past this count belongs to
    // this call.
    const std::size_t before = host.frames.size();
    tamby->OnBulkOut(0, tamby::test::CTestPort::MakeFrame(protocol, version, id, payload));
    return {host.frames.begin() + static_cast<std::ptrdiff_t>(before), host.frames.end()};
}

Bytes TambyFixture::Ask(std::uint32_t protocol, std::uint32_t version, std::uint32_t id,
                        const Bytes& payload) {
    const auto answers = Send(protocol, version, id, payload);
    EXPECT_EQ(answers.size(), 1u) << "protocol " << protocol << " message " << id;
    // ASSERT macros need a void function, hence the explicit return.
    if (answers.size() != 1) return {};
    // Every answer is a well-formed frame of the asked protocol, next id.
    tamby::test::CTestPort port;
    EXPECT_EQ(port.Receive(answers[0]), 0u);
    EXPECT_EQ(U32At(answers[0], 4), protocol);
    EXPECT_EQ(U32At(answers[0], 12), id + 1);
    return Payload(answers[0]);
}

std::uint32_t TambyFixture::ItResult(std::uint32_t id, const Bytes& payload) {
    return U16At(Ask(kIt, 1, id, payload), 0);
}

void TambyFixture::Rejoin() {
    ASSERT_FALSE(host.departures.empty());
    tamby->OnDisconnected();
    tamby->OnConnected(host);
}

std::optional<Bytes> TambyFixture::Vendor(std::uint8_t request, std::uint16_t length,
                                          bool toInterface) {
    driver::SetupPacket setup;
    // Device-to-host vendor request; the low bits choose the recipient, 1 for an interface and 0
    // for the device.
    setup.bmRequestType = toInterface ? 0xC1 : 0xC0;
    setup.bRequest = request;
    setup.wLength = length;
    Bytes answer;
    if (driver::AnswerControlRequest(*tamby, setup, {}, answer) != driver::UsbStatus::Ok) {
        return std::nullopt;
    }
    return answer;
}

std::uint32_t TambyFixture::VendorValue(std::uint8_t request) {
    const auto answer = Vendor(request, request == 8 ? 4 : 2, request == 9);
    if (!answer) return 0xDEADBEEF;
    std::uint32_t value = 0;
    // Vendor answers are little-endian, unlike frames: 58 02 is read from the back as 0x0258, 600.
    for (std::size_t i = answer->size(); i-- > 0;) value = value << 8 | (*answer)[i];
    return value;
}

void TambyFixture::EnterUpdateMode() {
    EXPECT_TRUE(Send(kCtrl, 0, 4, {kModeUpdate}).empty());
    Rejoin();
    ASSERT_EQ(tamby->Mode(), kModeUpdate);
}

}  // namespace tamby::sim::test
