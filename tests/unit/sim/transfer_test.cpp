// A whole transfer into the store, and the instrument's checks of it.
#include <algorithm>
#include <functional>

#include "image/sum16.h"
#include "sim/it_side.h"
#include "tests/unit/sim/tamby_fixture.h"

namespace tamby::sim::test {
namespace {

// Puts the instrument in update mode, since it leaves IT frames unanswered in OS mode. A transfer
// is Begin, any number of Data calls, then End with the sum over all data, and its target must
// have been erased first. Each helper returns the result code of the acknowledgement.
class TransferTest : public TambyFixture {
public:
    void SetUp() override {
        TambyFixture::SetUp();
        EnterUpdateMode();
        start = SmallConfig().storeAddress;
    }

    // Erases the blocks an image of `size` bytes needs; all must succeed.
    void EraseFor(std::uint32_t size) {
        // Rounds up to whole blocks: 40000 bytes need blocks 0 to 9, as block 9 starts at 36864
        // and block 10 would start at 40960.
        for (std::uint32_t block = 0; block * 4096 < size; ++block) {
            ASSERT_EQ(ItResult(8, Cat({Be16(0), Be16(0), Be32(block)})), kItOk) << block;
        }
    }
    std::uint32_t Begin(std::uint32_t address, std::uint32_t length, std::uint16_t memory = 0) {
        return ItResult(2, Cat({Be16(memory), Be16(0), Be32(address), Be32(length)}));
    }
    std::uint32_t Data(const Bytes& data) {
        return ItResult(4, Cat({Be32(static_cast<std::uint32_t>(data.size())), data}));
    }
    std::uint32_t End(std::uint16_t sum) { return ItResult(6, Be16(sum)); }

    std::uint32_t start = 0;
};

TEST_F(TransferTest, ReportsItsStoreInTheFirstEntry) {
    const Bytes info = Ask(kIt, 1, 0);
    EXPECT_EQ(info, Cat({Be16(1), Be32(start), Be32(256 * 1024), Be32(4096), Be16(0), Be16(0)}));
}

TEST_F(TransferTest, AWholeTransferLandsByteForByteAndTheNewOsRunsAfterRestart) {
    const Bytes image = MakeContainer(214, 648, 40000);
    EraseFor(static_cast<std::uint32_t>(image.size()));
    ASSERT_EQ(Begin(start, static_cast<std::uint32_t>(image.size())), kItOk);
    std::uint16_t sum = 0;
    // 1002 bytes is the most one frame carries here: 16 header, 4 length, 1002 data and 2 CRC
    // bytes make the configured 1024. The image takes 40 chunks, the last of 922 bytes.
    for (std::size_t at = 0; at < image.size(); at += 1002) {
        const Bytes chunk(
            image.begin() + static_cast<std::ptrdiff_t>(at),
            image.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1002, image.size())));
        ASSERT_EQ(Data(chunk), kItOk) << at;
        // The sum is carried from chunk to chunk, so End gets one value for the whole image.
        sum = Sum16(chunk.data(), chunk.size(), sum);
    }
    ASSERT_EQ(End(sum), kItOk);

    const Bytes store = tamby->StoreBytes();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), store.begin()));
    // The rest of the last erased block reads erased.
    EXPECT_TRUE(std::all_of(store.begin() + static_cast<std::ptrdiff_t>(image.size()),
                            store.begin() + 40960, [](std::uint8_t b) { return b == 0xFF; }));
    // The new OS is reported from the store while the update mode still runs; the vendor requests
    // name it only after the restart.
    EXPECT_EQ(Ask(kCtrl, 0, 6, {0}), Cat({{0}, Be16(214), Be16(648)}));

    EXPECT_TRUE(Send(kCtrl, 0, 4, {kModeOS}).empty());
    Rejoin();
    EXPECT_EQ(tamby->Mode(), kModeOS);
    EXPECT_EQ(VendorValue(4), 214u);
    EXPECT_EQ(VendorValue(5), 648u);
}

TEST_F(TransferTest, ChecksEveryStep) {
    // Blocks 0 and 1 are erased; 2 and on still hold the old OS.
    EraseFor(8192);
    struct Case {
        const char* name;
        std::function<std::uint32_t(TransferTest&)> run;
        std::uint32_t result;
    };
    // The cases share one instrument and depend on their order. The two without a transfer come
    // before any accepted Begin, and "ended short" leaves bytes in block 0, so "wrong sum" moves
    // on to block 1. The unerased target, 8193 bytes, reaches one byte into block 2. In the
    // wrapping case, start + 16 + 0xFFFFFFF8 comes to start + 8 in 32 bits, which a plain check of
    // the end would accept.
    const std::vector<Case> cases{
        {"block out of range",
         [](TransferTest& t) {
             return t.ItResult(8, Cat({Be16(0), Be16(0), Be32(64)}));
         },
         kItOutOfRange},
        {"unerased target", [](TransferTest& t) { return t.Begin(t.start, 8193); }, kItNotErased},
        {"below the store", [](TransferTest& t) { return t.Begin(t.start - 1, 16); },
         kItOutOfRange},
        {"past the store", [](TransferTest& t) { return t.Begin(t.start + 256 * 1024 - 8, 16); },
         kItOutOfRange},
        {"length wrapping around",
         [](TransferTest& t) { return t.Begin(t.start + 16, 0xFFFFFFF8u); }, kItOutOfRange},
        {"RAM", [](TransferTest& t) { return t.Begin(t.start, 16, 1); }, kItBadMemory},
        {"data without a transfer",
         [](TransferTest& t) {
             return t.Data({1, 2});
         },
         kItNoTransfer},
        {"end without a transfer", [](TransferTest& t) { return t.End(0); }, kItNoTransfer},
        {"past the announced length",
         [](TransferTest& t) {
             EXPECT_EQ(t.Begin(t.start, 3), kItOk);
             return t.Data({1, 2, 3, 4});
         },
         kItPastLength},
        {"ended short",
         [](TransferTest& t) {
             EXPECT_EQ(t.Begin(t.start, 3), kItOk);
             EXPECT_EQ(t.Data({1, 2}), kItOk);
             // 3 is the right sum of 1 and 2, so only the missing third byte can be the reason for
             // refusal.
             return t.End(3);
         },
         kItShort},
        {"wrong sum",
         [](TransferTest& t) {
             EXPECT_EQ(t.Begin(t.start + 4096, 2), kItOk);
             EXPECT_EQ(t.Data({1, 2}), kItOk);
             return t.End(4);
         },
         kItWrongSum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(*this), c.result);
    }
    // Block 63 is the last one.
    EXPECT_EQ(ItResult(8, Cat({Be16(0), Be16(0), Be32(63)})), kItOk);
}

TEST_F(TransferTest, AReturnToTheOsWithABrokenStoreComesBackInUpdateMode) {
    EraseFor(4096);  // the container header is gone
    EXPECT_TRUE(Send(kCtrl, 0, 4, {kModeOS}).empty());
    Rejoin();
    // The request for OS mode is taken and the instrument reboots, but with no valid OS to start
    // it falls back, and 105 is the boot code's version.
    EXPECT_EQ(tamby->Mode(), kModeUpdate);
    EXPECT_EQ(VendorValue(4), 105u);
}

}  // namespace
}  // namespace tamby::sim::test
