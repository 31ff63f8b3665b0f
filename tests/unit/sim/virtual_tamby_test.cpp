// The instrument's identity, its Ctrl answers, its reboots and its display.
#include <string>

#include "driver/driver.h"
#include "tests/support/test_port.h"
#include "tests/unit/sim/tamby_fixture.h"

namespace tamby::sim::test {
namespace {

using Kind = TranscriptEntry::Kind;

class VirtualTambyTest : public TambyFixture {};

// Asks for a string descriptor as a USB host would: type 3 in the high byte of the value, the
// index in the low byte, and US English as the language. A refusal comes back as "<stall>", so
// that tests can compare it like any text.
std::string StringDescriptor(VirtualTamby& tamby, std::uint8_t index) {
    driver::SetupPacket setup{0x80, usb::kRequestGetDescriptor,
                              static_cast<std::uint16_t>(0x0300 + index), 0x0409, 255};
    Bytes answer;
    if (driver::AnswerControlRequest(tamby, setup, {}, answer) != driver::UsbStatus::Ok) {
        return "<stall>";
    }
    std::string text;
    // Skips the length and type bytes, then keeps the low byte of each UTF-16 unit, which is
    // enough for plain ASCII strings.
    for (std::size_t i = 2; i + 1 < answer.size(); i += 2) text += static_cast<char>(answer[i]);
    return text;
}

TEST_F(VirtualTambyTest, IdentifiesItselfAsTheProgramAsks) {
    const auto descriptor = tamby->DeviceDescriptor();
    EXPECT_EQ(descriptor.idVendor, driver::kVendorId);
    EXPECT_EQ(descriptor.idProduct, 5);
    EXPECT_EQ(StringDescriptor(*tamby, descriptor.iManufacturer), "Morvath Tonik AB");
    EXPECT_EQ(StringDescriptor(*tamby, descriptor.iProduct), "Sorvel Tamby");
    EXPECT_EQ(StringDescriptor(*tamby, descriptor.iSerialNumber), SmallConfig().serialNumber);
    ASSERT_EQ(tamby->Interfaces().size(), 1u);
    const auto control = tamby->Interfaces()[0];
    EXPECT_EQ(control.interfaceClass, usb::kClassVendorSpecific);
    // Bit 7 of an endpoint address marks the direction into the host. The out pipe only has to
    // differ from 0, the control endpoint.
    EXPECT_NE(control.bulkIn & 0x80, 0);
    EXPECT_NE(control.bulkOut, 0);
    EXPECT_NE(control.interruptIn & 0x80, 0);
    EXPECT_EQ(StringDescriptor(*tamby, control.stringIndex), "Control");
    EXPECT_EQ(StringDescriptor(*tamby, 9), "<stall>");
}

TEST_F(VirtualTambyTest, AnswersVendorRequestsWithTheirSizes) {
    struct Case {
        std::uint8_t request;
        std::uint16_t length;
        bool toInterface;
        std::size_t size;
        std::uint32_t value;
    };
    const TambyConfig config = SmallConfig();
    // Each row is asked twice: Vendor checks the size, VendorValue the number. VendorValue picks
    // length and recipient itself, so a row has to follow its rule: 4 bytes for request 8, the
    // interface for request 9, otherwise 2 bytes from the device.
    for (const Case& c : std::initializer_list<Case>{
             {0, 2, false, 2, config.hardwareRev},
             {1, 2, false, 2, config.bootloaderId},
             {2, 2, false, 2, kModeOS},
             {3, 2, false, 2, config.buildKind},
             {4, 2, false, 2, 210},
             {5, 2, false, 2, 600},
             {8, 4, false, 4, 1024},
             {9, 2, true, 2, 0},  // function "Main"
         }) {
        SCOPED_TRACE(c.request);
        const auto answer = Vendor(c.request, c.length, c.toInterface);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size(), c.size);
        EXPECT_EQ(VendorValue(c.request), c.value);
    }
    const auto description = Vendor(6, 255, true);
    ASSERT_TRUE(description);
    // The text is compared at its full length, so a terminating zero in the answer would fail.
    EXPECT_EQ(std::string(description->begin(), description->end()), config.interfaceDescription);
    EXPECT_FALSE(Vendor(7, 2));         // unknown request
    EXPECT_FALSE(Vendor(9, 2, false));  // an interface request sent to the device
}

TEST_F(VirtualTambyTest, InItsOsModeSpeaksCtrlOnly) {
    EXPECT_EQ(Ask(kCtrl, 0, 0)[4], kModeOS);
    // A count, then a protocol and version pair for each one offered: here only protocol 7,
    // version 0.
    EXPECT_EQ(Ask(kCtrl, 0, 2), (Bytes{1, 7, 0}));
    EXPECT_EQ(Ask(kCtrl, 0, 6, {0}), Cat({{0}, Be16(210), Be16(600)}));
    // The boot code's version and build can be asked for while the OS runs. The leading 0 means
    // found; a firmware that does not exist gives 3.
    EXPECT_EQ(Ask(kCtrl, 0, 6, {4}), Cat({{0}, Be16(105), Be16(30)}));
    EXPECT_EQ(Ask(kCtrl, 0, 6, {9})[0], 3);  // no such firmware
    EXPECT_TRUE(Send(kIt, 1, 0).empty());
    EXPECT_TRUE(Send(kUi, 1, 4).empty());
    // Frames the host's protocols would drop are dropped here too.
    EXPECT_TRUE(Send(kCtrl, 1, 0).empty());
}

TEST_F(VirtualTambyTest, RebootLeavesTheBusAndComesBackInTheRequestedMode) {
    EXPECT_TRUE(Send(kCtrl, 0, 4, {kModeUpdate}).empty());
    ASSERT_EQ(host.departures.size(), 1u);
    EXPECT_EQ(host.departures[0], std::chrono::milliseconds(0));
    // Rebooting: nothing is taken until it is back.
    EXPECT_TRUE(Send(kCtrl, 0, 0).empty());
    Rejoin();
    // Taken before the next Ask, whose frames would add entries at the end. The order matters: the
    // mode changes after the instrument has left and before it arrives again.
    const auto entries = tamby->GetTranscript().Entries();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[entries.size() - 3].kind, Kind::Left);
    EXPECT_EQ(entries[entries.size() - 2].kind, Kind::Mode);
    EXPECT_EQ(entries.back().kind, Kind::Arrived);

    EXPECT_EQ(tamby->Mode(), kModeUpdate);
    EXPECT_EQ(Ask(kCtrl, 0, 0)[4], kModeUpdate);
    // Three pairs now: IT (2, 1), UI (6, 1) and Ctrl (7, 0).
    EXPECT_EQ(Ask(kCtrl, 0, 2), (Bytes{3, 2, 1, 6, 1, 7, 0}));
    EXPECT_EQ(VendorValue(2), kModeUpdate);
    EXPECT_EQ(VendorValue(4), 105u);  // the boot code runs
    EXPECT_EQ(VendorValue(5), 30u);
    // The OS in the store is still reported.
    EXPECT_EQ(Ask(kCtrl, 0, 6, {0}), Cat({{0}, Be16(210), Be16(600)}));

    EXPECT_EQ(tamby->GetTranscript().Modes().back(), kModeUpdate);
}

TEST_F(VirtualTambyTest, RebootToAnUnknownModeIsIgnored) {
    EXPECT_TRUE(Send(kCtrl, 0, 4, {2}).empty());
    EXPECT_TRUE(host.departures.empty());
    // That it still answers shows that no reboot is under way, as a rebooting instrument takes no
    // frames.
    EXPECT_EQ(Ask(kCtrl, 0, 0)[4], kModeOS);
}

TEST_F(VirtualTambyTest, WithoutAValidOsItStaysInItsUpdateMode) {
    VirtualTamby blank(SmallConfig());
    EXPECT_EQ(blank.Mode(), kModeUpdate);
    EXPECT_FALSE(blank.InstalledOs());

    Bytes broken = oldOs;
    // The OS image starts at byte 32 of the container. Flipping one bit there is enough for its
    // header checksum to fail.
    broken[32 + 100] ^= 1;  // inside the OS image header
    tamby->LoadStore(broken);
    // Loading a store changes the mode at once, and the host stays connected: the next Ask is
    // answered without a Rejoin.
    EXPECT_EQ(tamby->Mode(), kModeUpdate);
    EXPECT_EQ(Ask(kCtrl, 0, 6, {0})[0], 3);
    EXPECT_EQ(VendorValue(4), 105u);
}

TEST_F(VirtualTambyTest, DisplayRecordsWhatTheHostShows) {
    EnterUpdateMode();
    // The texts and progress values below go unanswered, so they use Send; the questions and the
    // begin and end of the loan are acknowledged and use Ask.
    EXPECT_EQ(Ask(kUi, 1, 4), (Bytes{0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0}));
    EXPECT_EQ(Ask(kUi, 1, 0), Be32(0));
    EXPECT_TRUE(tamby->IsDisplayLent());
    EXPECT_TRUE(
        Send(kUi, 1, 6,
             Cat({{0, 0, 0}, Be32(10), Bytes{'E', 'r', 'a', 's', 'i', 'n', 'g', '.', '.', '.'}}))
            .empty());
    EXPECT_TRUE(Send(kUi, 1, 7, {0, 1, 0, 9}).empty());
    EXPECT_TRUE(Send(kUi, 1, 7, {0, 1, 0, 30}).empty());
    EXPECT_EQ(Ask(kUi, 1, 2), Be32(0));
    EXPECT_FALSE(tamby->IsDisplayLent());

    const Transcript& log = tamby->GetTranscript();
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Erasing..."});
    // Each value is the end of its four-byte payload, kept in the order sent.
    EXPECT_EQ(log.ProgressValues(), (std::vector<std::uint32_t>{9, 30}));
    EXPECT_EQ(log.Count(Kind::DisplayBegin), 1u);
    EXPECT_EQ(log.Count(Kind::DisplayEnd), 1u);
}

TEST_F(VirtualTambyTest, WithoutItsDisplayItDoesNotOfferUi) {
    TambyConfig config = SmallConfig();
    config.displayEnabled = false;
    tamby = std::make_shared<VirtualTamby>(config);  // blank: update mode
    // The new instrument has not met the host yet; SetUp connected only the one it replaces.
    tamby->OnConnected(host);
    // Two pairs are left, IT and Ctrl; the UI pair is gone.
    EXPECT_EQ(Ask(kCtrl, 0, 2), (Bytes{2, 2, 1, 7, 0}));
    EXPECT_TRUE(Send(kUi, 1, 4).empty());
}

TEST_F(VirtualTambyTest, TranscriptKeepsFramesAndDroppedTransfers) {
    Ask(kCtrl, 0, 0);
    Bytes bad = tamby::test::CTestPort::MakeFrame(kCtrl, 0, 0);
    // A frame without payload is 18 bytes long, so byte 17 is the last CRC byte, and the header
    // stays readable.
    bad[17] ^= 1;
    tamby->OnBulkOut(0, bad);
    tamby->OnBulkOut(0, Bytes(2000, 0));  // longer than the instrument takes

    const Transcript& log = tamby->GetTranscript();
    const auto in = log.Frames(Kind::FrameIn, kCtrl, 0);
    const auto out = log.Frames(Kind::FrameOut, kCtrl, 1);
    // The damaged frame is kept as received too, so it counts next to the good one. The 2000 zero
    // bytes do not carry Ctrl's protocol number and cannot match.
    ASSERT_EQ(in.size(), 2u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame.size(), 32u);
    const auto entries = log.Entries();
    ASSERT_GE(entries.size(), 2u);
    // One more entry stands between the two drops, so the first is third from the end.
    EXPECT_EQ(entries[entries.size() - 3].kind, Kind::Dropped);
    EXPECT_EQ(entries[entries.size() - 3].value, 2u);  // CRC
    EXPECT_EQ(entries.back().kind, Kind::Dropped);
    EXPECT_EQ(entries.back().value, 3u);  // size
}

}  // namespace
}  // namespace tamby::sim::test
