/*
 * Runs CITProtocol, which sends an update image to an instrument, against a scripted instrument on
 * a test port. Start sends the layout query (id 0), and each answer triggers the next request: an
 * erase for each block (8), begin (2), data for each chunk (4) and end (6); an answer has the id
 * of its request plus one. A test can set instrument.hook to change an answer: nullopt keeps the
 * normal one, an empty vector means silence, and other bytes are sent as they are. With the
 * display enabled, UI messages on their own slot surround and accompany the transfer. The tests
 * compare the frames sent, the progress recorded and the calls to FinishRecorder.
 */
#include "update/it_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "tests/support/test_port.h"
#include "tests/unit/update/recording_progress.h"
#include "tests/unit/update/scripted_instrument.h"

namespace {

using tamby::test::Bytes;
using tamby::test::CTestPort;
using tamby::test::RecordingProgress;
using tamby::test::ScriptedInstrument;
using tamby::test::Word;
using State = CITProtocol::State;

constexpr uint32_t kIT = ScriptedInstrument::kIT;

// Keeps every call instead of just the last result, so a transfer that reports its end twice is
// noticed.
struct FinishRecorder final : IITFinish {
    std::vector<bool> calls;
    void OnTransferDone(bool success) override { calls.push_back(success); }
};

std::vector<uint8_t> Image(uint32_t size) {
    std::vector<uint8_t> image(size);
    // As 7 is odd, the byte values repeat only after 256 bytes, so chunks that are swapped or
    // shifted by a few bytes do not compare equal.
    for (uint32_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
    return image;
}

// A driver on a test port, as the engine sets it up, with the instrument's
// side scripted.
class TransferTest : public ::testing::Test {
protected:
    void Create(uint32_t messageSize, bool useDisplay) {
        // The buffer gets its size before the driver is built, because the driver is given its
        // address; resizing it later could leave that address dangling.
        buffer.assign(messageSize, 0);
        driver = std::make_unique<CITProtocol>(&port, &finish, &progress, buffer.data(),
                                               messageSize, useDisplay);
        port.RegisterProtocol(*driver);
        port.Open();
    }
    // Of the message size, 22 bytes are overhead: a 16-byte header, 4 bytes of data length and a
    // 2-byte CRC. The default of 3022 gives chunks of 3000.
    void Run(uint32_t imageSize, uint32_t messageSize = 3022, bool useDisplay = false) {
        image = Image(imageSize);
        Create(messageSize, useDisplay);
        // Start returns while the transfer is under way, and the chunks are read from the image
        // later. It is therefore a member and not a local of this method.
        driver->Start(image.data(), imageSize);
        instrument.Run();
    }
    // The data bytes of each CReqXfrData, in order.
    std::vector<uint32_t> DataSizes() const {
        std::vector<uint32_t> sizes;
        // Reads the length that each message states in its first four payload bytes.
        for (const auto& f : instrument.Frames(kIT, 4)) sizes.push_back(Word(f.Payload(), 0, 4));
        return sizes;
    }

    CTestPort port;
    RecordingProgress progress;
    FinishRecorder finish;
    ScriptedInstrument instrument{port};
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> image;
    // Declared last and so destroyed first, while the port, recorders and buffers it was given
    // still exist.
    std::unique_ptr<CITProtocol> driver;
};

TEST_F(TransferTest, SendsTheWholeImageInChunksWithItsByteSum) {
    instrument.blockSize = 4096;
    Run(10000, 3000 + 22);

    EXPECT_EQ(driver->GetState(), State::Finished);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
    // 10000 bytes touch three blocks of 4096, hence three erases, and need four chunks of 3000.
    EXPECT_EQ(instrument.Ids(kIT), (std::vector<uint32_t>{0, 8, 8, 8, 2, 4, 4, 4, 4, 6}));

    std::vector<uint32_t> blocks;
    for (const auto& f : instrument.Frames(kIT, 8)) {
        EXPECT_EQ(Word(f.Payload(), 0, 4), 0u);  // word0, word2
        blocks.push_back(Word(f.Payload(), 4, 4));
    }
    EXPECT_EQ(blocks, (std::vector<uint32_t>{0, 1, 2}));

    const auto begin = instrument.Frames(kIT, 2).at(0).Payload();
    EXPECT_EQ(begin, Bytes().u16(0).u16(0).u32(instrument.startAddress).u32(10000).v);

    EXPECT_EQ(DataSizes(), (std::vector<uint32_t>{3000, 3000, 3000, 1000}));
    std::vector<uint8_t> sent;
    for (const auto& f : instrument.Frames(kIT, 4)) {
        const auto payload = f.Payload();
        // Skips the 4-byte length so that just the image data is joined.
        sent.insert(sent.end(), payload.begin() + 4, payload.end());
    }
    EXPECT_EQ(sent, image);

    // The end message carries the low 16 bits of the sum of all image bytes.
    const uint32_t sum = std::accumulate(image.begin(), image.end(), 0u);
    EXPECT_EQ(instrument.Frames(kIT, 6).at(0).Payload(), Bytes().u16(sum & 0xFFFF).v);

    // Both phases run from 0 to 100 by themselves. One of three blocks gives 33, and 3000 of 10000
    // bytes give 30.
    EXPECT_EQ(progress.progress, (std::vector<int>{0, 33, 66, 100, 0, 30, 60, 90, 100}));
    EXPECT_EQ(progress.Messages(),
              (std::vector<std::string>{"Freeing space for update...", "Sending update..."}));
}

TEST_F(TransferTest, WithTheDisplayShowsProgressOnTheInstrument) {
    instrument.fields = {{0, 2, 0}, {1, 0, 0}};
    Run(10000, 3000 + 22, true);

    EXPECT_EQ(finish.calls, std::vector<bool>{true});
    // The display has one scale for both phases: erasing fills 0 to 30 and sending 30 to 100. So
    // 33 percent erased shows as 9 (9.9 cut off), and 30 percent sent as 30 + 21 = 51.
    EXPECT_EQ(instrument.display,
              (std::vector<std::string>{
                  "text:Erasing...", "progress:0", "progress:9", "progress:19", "text:Receiving...",
                  "progress:30", "progress:51", "progress:72", "progress:93", "progress:100"}));
    // Display query and begin before the IT conversation, end after it.
    const auto ui = instrument.Ids(ScriptedInstrument::kUI);
    // The ids on the display's slot are 4 for the query, 0 for begin and 2 for end.
    EXPECT_EQ(ui.front(), 4u);
    EXPECT_EQ(ui.at(1), 0u);
    EXPECT_EQ(ui.back(), 2u);
    EXPECT_EQ(port.sent.back().ProtocolId(), ScriptedInstrument::kUI);
}

TEST_F(TransferTest, TenBlocksWithTwoFieldsShowEveryErasingStep) {
    instrument.fields = {{1, 0, 0}, {0, 0, 0}};
    instrument.blockSize = 1000;
    // The whole image fits into one chunk, so sending shows nothing between 30 and 100, while each
    // of the ten blocks adds 3 during erasing.
    Run(10000, 10000 + 22, true);

    EXPECT_EQ(instrument.display,
              (std::vector<std::string>{"text:Erasing...", "progress:0", "progress:3", "progress:6",
                                        "progress:9", "progress:12", "progress:15", "progress:18",
                                        "progress:21", "progress:24", "progress:27",
                                        "text:Receiving...", "progress:30", "progress:100"}));
}

TEST_F(TransferTest, ManySmallChunksSendEachDisplayValueOnce) {
    instrument.fields = {{0, 2, 0}, {1, 0, 0}};
    Run(300 * 100, 100 + 22, true);  // 300 chunks, 71 values from 30 to 100

    ASSERT_EQ(finish.calls, std::vector<bool>{true});
    std::vector<std::string> sending;
    for (const std::string& shown : instrument.display) {
        // The rfind call with position 0 tests for a prefix. Values below 30 belong to erasing and
        // are skipped.
        if (shown.rfind("progress:", 0) == 0 && std::stoi(shown.substr(9)) >= 30) {
            sending.push_back(shown);
        }
    }
    EXPECT_EQ(sending.size(), 71u);
    // Finds no two equal neighbours: chunks that do not change the displayed number send nothing
    // to the display.
    EXPECT_EQ(std::adjacent_find(sending.begin(), sending.end()), sending.end());
    EXPECT_EQ(sending.back(), "progress:100");
    EXPECT_EQ(DataSizes().size(), 300u);
}

TEST_F(TransferTest, OneTextFieldGetsProgressButNoText) {
    // Text needs a second field. Its refusal must not disturb the progress messages or the
    // transfer.
    instrument.fields = {{0, 0, 0}};
    Run(100, 1024, true);

    EXPECT_EQ(finish.calls, std::vector<bool>{true});
    EXPECT_EQ(instrument.display,
              (std::vector<std::string>{"progress:0", "progress:30", "progress:100"}));
}

TEST_F(TransferTest, ADisplayThatRefusesIsLeftAlone) {
    instrument.fields = {{0, 0, 0}, {0, 0, 0}};
    instrument.hook = [](const CTestPort::SentFrame& f) -> std::optional<std::vector<uint8_t>> {
        // The slot has to be checked along with the id, as the layout query of the transfer has id
        // 0 too.
        if (f.ProtocolId() == ScriptedInstrument::kUI && f.MessageId() == 0) {  // refuse begin
            return CTestPort::MakeFrame(ScriptedInstrument::kUI, 1, 1, Bytes().u32(7).v);
        }
        return std::nullopt;
    };
    Run(5000, 1024, true);

    EXPECT_EQ(driver->GetState(), State::Finished);
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
    EXPECT_TRUE(instrument.display.empty());
    // After the query and the refused begin, nothing more goes to the display, not even an end,
    // while the update itself completes.
    EXPECT_EQ(instrument.Ids(ScriptedInstrument::kUI), (std::vector<uint32_t>{4, 0}));
}

TEST_F(TransferTest, EraseCountIsTheImageSizeInBlocksRoundedUpAtLeastOne) {
    struct Case {
        // 4097 bytes need a second block for a single byte, whereas 4096 fill exactly one. An
        // empty image still erases one block and finishes successfully.
        uint32_t imageSize, blockSize, erases;
    } cases[] = {{8192, 4096, 2},  {4096, 4096, 1}, {4097, 4096, 2}, {12288, 4096, 3},
                 {12289, 4096, 4}, {1, 4096, 1},    {0, 4096, 1}};
    for (const Case& c : cases) {
        CTestPort p;
        RecordingProgress r;
        FinishRecorder f;
        ScriptedInstrument i(p);
        i.blockSize = c.blockSize;
        std::vector<uint8_t> buf(1024), img = Image(c.imageSize);
        CITProtocol d(&p, &f, &r, buf.data(), 1024, false);
        p.RegisterProtocol(d);
        d.Start(img.data(), c.imageSize);
        i.Run();
        SCOPED_TRACE(c.imageSize);
        EXPECT_EQ(i.Frames(kIT, 8).size(), c.erases);
        EXPECT_EQ(f.calls, std::vector<bool>{true});
        EXPECT_EQ(r.progress.back(), 100);
        // Takes d out of the port first, since d is destroyed before p and the port would be left
        // with a pointer to it.
        p.UnregisterProtocol(d);
    }
}

TEST_F(TransferTest, ChunkSizeFollowsTheMessageSizeUpTo64KiB) {
    struct Case {
        uint32_t messageSize, chunkSize;
    } cases[] = {{1046, 1024}, {30, 8}, {65558, 65536}, {70000, 65536}};
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(c.messageSize);
        CITProtocol d(&port, &finish, &progress, buf.data(), c.messageSize, false);
        EXPECT_EQ(d.GetChunkSize(), c.chunkSize) << c.messageSize;
    }
}

TEST_F(TransferTest, LargeImageIsSentIn64KiBChunks) {
    instrument.blockSize = 0x10000;
    Run(200000, 70000);
    // Three full chunks make 196608 bytes, which leaves 3392 for the last.
    EXPECT_EQ(DataSizes(), (std::vector<uint32_t>{65536, 65536, 65536, 3392}));
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
}

TEST_F(TransferTest, ErasingProgressFormsTheQuotientFirst) {
    instrument.blockSize = 100;
    Run(10000, 10022);  // 100 blocks
    // Values after acknowledgements 1..99, then 100 for the last one.
    ASSERT_GE(progress.progress.size(), 101u);
    // Entry 0 is the initial 0, so entry n follows acknowledgement n. Multiplying before dividing
    // would give 29 here, so a change in the order of the calculation breaks this test.
    EXPECT_EQ(progress.progress[29], 28);  // 29 / 100 * 100 is just below 29
    EXPECT_EQ(progress.progress[100], 100);
}

TEST_F(TransferTest, TooSmallMessageBufferFailsWithoutSending) {
    // At least 8 data bytes must fit: 29 - 22 = 7 is too few, while 30 is accepted by the chunk
    // size test. For 0 an unsigned subtraction would wrap to a huge chunk if the size were not
    // checked first.
    for (uint32_t size : {0u, 22u, 23u, 29u}) {
        RecordingProgress r;
        // The extra byte gives size 0 a real address and provides the one-byte image passed to
        // Start.
        std::vector<uint8_t> buf(size + 1);
        CITProtocol d(&port, &finish, &r, buf.data(), size, false);
        d.Start(buf.data(), 1);
        EXPECT_EQ(d.GetState(), State::Failed);
        EXPECT_EQ(r.Last().rfind("ERROR: ", 0), 0u) << r.Last();
    }
    EXPECT_TRUE(port.sent.empty());
    // All four drivers share the fixture's recorder, so each must have reported its failure once.
    EXPECT_EQ(finish.calls, std::vector<bool>(4, false));
}

// Each failure ends the transfer in Failed with its message, sends nothing
// more and reports the failed transfer once.
TEST_F(TransferTest, FailuresStopTheTransferAndReportIt) {
    const char* const noStore = "ERROR: The instrument reports no store to update.";
    // Each row replaces the answer to one request. A block size of 0 has to be caught before the
    // number of blocks is worked out, which divides by it.
    struct Case {
        const char* name;
        uint32_t failOn;  // IT request id answered differently
        std::vector<uint8_t> reply;
        const char* message;
    } cases[] = {
        {"erase refused", 8, ScriptedInstrument::Ack(9, 5),
         "ERROR: The instrument refused to erase its store (result 5)."},
        {"begin refused", 2, ScriptedInstrument::Ack(3, 1),
         "ERROR: Unable to initiate data transfer."},
        {"data refused", 4, ScriptedInstrument::Ack(5, 3),
         "ERROR: The instrument refused the update data (result 3)."},
        {"end refused", 6, ScriptedInstrument::Ack(7, 65535),
         "ERROR: The instrument did not accept the update's checksum (result 65535)."},
        {"empty layout", 0, CTestPort::MakeFrame(kIT, 1, 1, Bytes().u16(0).u16(0).u16(0).v),
         noStore},
        {"malformed layout", 0, CTestPort::MakeFrame(kIT, 1, 1, Bytes().u16(17).u16(0).u16(0).v),
         noStore},
        {"zero block size", 0,
         CTestPort::MakeFrame(kIT, 1, 1, Bytes().u16(1).u32(0).u32(0).u32(0).u16(0).u16(0).v),
         "ERROR: The instrument reports an erase block size of 0."},
        {"wrong answer", 8, ScriptedInstrument::Ack(5, 0),
         "Unexpected message. State seems broken."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTestPort p;
        RecordingProgress r;
        FinishRecorder f;
        ScriptedInstrument i(p);
        size_t failedAt = 0;
        i.hook = [&](const CTestPort::SentFrame& frame) -> std::optional<std::vector<uint8_t>> {
            // Leaves all other requests to the normal script, so the transfer gets as far as the
            // step under test.
            if (frame.ProtocolId() != kIT || frame.MessageId() != c.failOn) return std::nullopt;
            // The failing request is already in p.sent at this point. An equal count at the end
            // means that nothing followed it.
            failedAt = p.sent.size();
            return c.reply;
        };
        std::vector<uint8_t> buf(1024), img = Image(5000);
        CITProtocol d(&p, &f, &r, buf.data(), 1024, false);
        p.RegisterProtocol(d);
        d.Start(img.data(), 5000);
        i.Run();
        EXPECT_EQ(d.GetState(), State::Failed);
        EXPECT_FALSE(d.IsRunning());
        EXPECT_EQ(p.sent.size(), failedAt);  // nothing after the failure
        EXPECT_EQ(f.calls, std::vector<bool>{false});
        EXPECT_EQ(r.Last(), c.message);
        const auto messages = r.Messages();
        // Last alone would not reveal a message that was shown twice.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.message), 1);
        p.UnregisterProtocol(d);
    }
}

// Whatever comes after a failure, the engine hears of the end once.
TEST_F(TransferTest, TheEndIsReportedOnce) {
    instrument.hook = [](const CTestPort::SentFrame& f) -> std::optional<std::vector<uint8_t>> {
        // Checking the id is enough here, as Run leaves the display off and so no UI message
        // shares the number.
        if (f.MessageId() == 4) return ScriptedInstrument::Ack(5, 5);
        return std::nullopt;
    };
    Run(5000, 1024);
    ASSERT_EQ(finish.calls, std::vector<bool>{false});
    // Neither a late success nor a port error may change the state or produce a second report once
    // the transfer has failed.
    port.Receive(ScriptedInstrument::Ack(7, 0));  // a stray end acknowledgement
    port.Fail(19, 5);
    EXPECT_EQ(driver->GetState(), State::Failed);
    EXPECT_EQ(finish.calls, std::vector<bool>{false});
}

// The engine gave up on its own: the driver stops waiting and says nothing.
TEST_F(TransferTest, AnAbandonedTransferStaysSilent) {
    instrument.hook = [](const CTestPort::SentFrame& f) -> std::optional<std::vector<uint8_t>> {
        if (f.MessageId() == 4) return std::vector<uint8_t>{};  // silent on data
        return std::nullopt;
    };
    Run(5000, 1024);
    // The driver must still be waiting for its data acknowledgement, or Abandon would have nothing
    // to stop.
    ASSERT_TRUE(driver->IsRunning());
    // The counts are taken before Abandon, so a message from that call itself would be noticed
    // too.
    const size_t texts = progress.texts.size(), sent = port.sent.size();
    driver->Abandon();
    EXPECT_EQ(driver->GetState(), State::Failed);
    EXPECT_FALSE(driver->IsRunning());
    // Whatever arrives: a late reply, a wrong one, a port error, the timer.
    port.Receive(ScriptedInstrument::Ack(5, 0));
    port.Receive(ScriptedInstrument::Ack(9, 0));
    // Calls the handler directly, so the result does not depend on how the port passes errors on.
    driver->OnError(Torvin::Comm::PortError{13, 5});
    driver->Notify();
    EXPECT_EQ(progress.texts.size(), texts);
    EXPECT_EQ(port.sent.size(), sent);
    EXPECT_TRUE(finish.calls.empty());
}

TEST_F(TransferTest, TimeoutFailsWithItsMessage) {
    instrument.hook = [](const CTestPort::SentFrame& f) -> std::optional<std::vector<uint8_t>> {
        if (f.MessageId() == 4) return std::vector<uint8_t>{};  // silent on data
        return std::nullopt;
    };
    Run(5000, 1024);
    // The state confirms that the silence began at the first data message, after erasing and begin
    // had been answered.
    ASSERT_EQ(driver->GetState(), State::AwaitXfrData);
    ASSERT_TRUE(driver->IsRunning());
    const size_t sent = port.sent.size();
    driver->Notify();  // the reply timer runs out
    EXPECT_EQ(driver->GetState(), State::Failed);
    EXPECT_EQ(progress.Last(), "ERROR: Timeout: No reply from synth");
    // A timeout does not repeat the request; the transfer ends at once.
    EXPECT_EQ(port.sent.size(), sent);
    EXPECT_EQ(finish.calls, std::vector<bool>{false});
}

// A send that fails reports to every slot before SendAsync returns, as the
// USB port does once its device is gone: the failure stands, with no reply
// awaited.
TEST_F(TransferTest, ASendRefusedAtOnceFailsForGood) {
    class RefusingPort : public CTestPort {
    public:
        // The number of frames that pass before sending fails. Refused frames are not recorded, so
        // sent.size() stays at this value and every later send is refused too.
        size_t refuseFrom = 0;
        int SendAsync(Torvin::Comm::CProtocolBase& protocol,
                      Torvin::Comm::CMsgBuffer& buffer) override {
            if (sent.size() < refuseFrom) return CTestPort::SendAsync(protocol, buffer);
            // Reaches the driver's OnError while the driver is still inside its own send. If it
            // set its waiting state or started its timer after that, it would overwrite Failed.
            NotifyError({13, 5});
            return -1;
        }
    };
    for (size_t refuseFrom : {0u, 5u}) {  // the layout query, a later request
        SCOPED_TRACE(refuseFrom);
        RefusingPort p;
        p.refuseFrom = refuseFrom;
        RecordingProgress r;
        FinishRecorder f;
        ScriptedInstrument i(p);
        std::vector<uint8_t> buf(1024), img = Image(5000);
        CITProtocol d(&p, &f, &r, buf.data(), 1024, false);
        p.RegisterProtocol(d);
        d.Start(img.data(), 5000);
        i.Run();
        EXPECT_EQ(d.GetState(), State::Failed);
        EXPECT_FALSE(d.IsRunning());
        EXPECT_EQ(r.Last(), "CITProtocol::OnError 13 (Test link error 13 (5))");
        EXPECT_EQ(p.sent.size(), refuseFrom);
        // The failure arrives twice, through OnError and through the return value -1, but may be
        // reported just once.
        EXPECT_EQ(f.calls, std::vector<bool>{false});
        p.UnregisterProtocol(d);
    }
}

TEST_F(TransferTest, PortErrorFailsUntilTheEndIsAcknowledged) {
    instrument.hook = [](const CTestPort::SentFrame& f) -> std::optional<std::vector<uint8_t>> {
        // Silence on the first erase keeps the driver waiting, so the port error below hits an
        // open transfer.
        if (f.MessageId() == 8) return std::vector<uint8_t>{};
        return std::nullopt;
    };
    Run(5000, 1024);
    port.Fail(19, 5);
    EXPECT_EQ(driver->GetState(), State::Failed);
    EXPECT_EQ(progress.Last(), "CITProtocol::OnError 19 (Test link error 19 (5))");
    EXPECT_FALSE(driver->IsRunning());
    EXPECT_EQ(finish.calls, std::vector<bool>{false});
}

TEST_F(TransferTest, PortErrorAfterTheEndIsIgnored) {
    Run(100, 1024);
    ASSERT_EQ(driver->GetState(), State::Finished);
    // The same error that fails an open transfer must not undo a finished one or add an error
    // message for the user.
    port.Fail(19, 5);  // the instrument restarts and leaves the bus
    EXPECT_EQ(driver->GetState(), State::Finished);
    EXPECT_EQ(progress.Last(), "Sending update...");
    EXPECT_EQ(finish.calls, std::vector<bool>{true});
}

}  // namespace
