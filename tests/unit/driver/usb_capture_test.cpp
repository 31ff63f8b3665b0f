/*
 * Sends transfers through a recording bus laid over a virtual one, then reads the capture file
 * back through libpcap and compares its records with what was sent. The device is plugged first,
 * the listener's promise delivers its id once the bus starts, and interfaces are opened with that
 * id. The device's descriptors take the first six records, ahead of the test's own transfers. The
 * last test uses no bus and looks at how the file itself is created.
 */
#include "driver/usb_capture.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "driver/virtual_bus.h"
#include "tests/unit/driver/test_device.h"

namespace tamby::driver {
namespace {

namespace fs = std::filesystem;

// One record of the capture, read back through libpcap.
struct Record {
    std::uint64_t id = 0;
    char type = 0;
    int transferType = 0;
    int endpoint = 0;
    int device = 0;
    int bus = 0;
    // Filled for control submissions; completions and the other pipes have none.
    std::optional<std::vector<std::uint8_t>> setup;
    // Zero or a negative Linux errno: -115 while the transfer is in progress, -32 for a stall.
    std::int32_t status = 0;
    std::uint32_t length = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint8_t> data;
};

// Copies instead of casting the pointer, since a field may lie at an address unsuitably aligned
// for T.
template <typename T>
T Get(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A record is a 64-byte header in the host's byte order, followed by as many data bytes as the
// field at offset 36 says. The loop ends at the first result other than 1, be it the end of the
// file or an error.
std::vector<Record> ReadCapture(const fs::path& path, int* linkType = nullptr) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    EXPECT_NE(pcap, nullptr) << error;
    std::vector<Record> records;
    if (!pcap) return records;
    if (linkType) *linkType = pcap_datalink(pcap);
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(pcap, &header, &bytes) == 1) {
        EXPECT_GE(header->caplen, 64u);
        if (header->caplen < 64) break;
        Record r;
        r.id = Get<std::uint64_t>(bytes);
        r.type = static_cast<char>(bytes[8]);
        r.transferType = bytes[9];
        r.endpoint = bytes[10];
        r.device = bytes[11];
        r.bus = Get<std::uint16_t>(bytes + 12);
        // A zero at byte 14 marks the 8 setup bytes as valid; otherwise what lies there must not
        // be taken for a request.
        if (bytes[14] == 0) r.setup.emplace(bytes + 40, bytes + 48);
        r.status = Get<std::int32_t>(bytes + 28);
        r.length = Get<std::uint32_t>(bytes + 32);
        const auto kept = Get<std::uint32_t>(bytes + 36);
        EXPECT_EQ(header->caplen, 64 + kept);
        r.flags = Get<std::uint32_t>(bytes + 56);
        r.data.assign(bytes + 64, bytes + 64 + kept);
        records.push_back(std::move(r));
    }
    pcap_close(pcap);
    return records;
}

// Good for one arrival: a second set_value on the promise would throw, so a test plugs a single
// device.
struct Listener : BusListener {
    void OnDeviceArrived(const BusDeviceInfo& info) override { arrived.set_value(info.id); }
    void OnDeviceLeft(BusDeviceId) override {}
    std::promise<BusDeviceId> arrived;
};

class UsbCaptureTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(folder_); }
    fs::path Path(const std::string& name) {
        fs::create_directories(folder_);
        return folder_ / name;
    }

private:
    // The process id keeps test processes running at the same time out of each other's folder,
    // which TearDown deletes whole.
    const fs::path folder_ =
        fs::temp_directory_path() / ("usb_capture_test_" + std::to_string(getpid()));
};

// Blocks until the callback has run. get_future works once per promise, so each transfer needs its
// own.
std::pair<UsbStatus, std::size_t> Wait(std::promise<std::pair<UsbStatus, std::size_t>>& done) {
    return done.get_future().get();
}

TEST_F(UsbCaptureTest, HoldsTheDescriptorsThenEveryTransferInOrder) {
    const fs::path path = Path("a.pcap");
    std::string error;
    std::shared_ptr<UsbCapture> capture = UsbCapture::Create(path, error);
    ASSERT_TRUE(capture) << error;
    auto virtualBus = std::make_shared<VirtualBus>();
    auto device = std::make_shared<test::TestDevice>();
    virtualBus->Plug(device);
    const std::shared_ptr<Bus> bus = MakeRecordingBus(virtualBus, capture);
    Listener listener;
    bus->Start(&listener);
    const BusDeviceId id = listener.arrived.get_future().get();

    std::unique_ptr<BusInterface> main, other;
    ASSERT_EQ(bus->Open(id, 0, main), UsbStatus::Ok);
    ASSERT_EQ(bus->Open(id, 1, other), UsbStatus::Ok);  // no second copy of the descriptors

    std::vector<std::uint8_t> in(2);
    std::size_t transferred = 0;
    EXPECT_EQ(main->Control({0xC0, 4, 0, 0, 2}, in, transferred), UsbStatus::Ok);
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_EQ(main->Control({0x40, 9, 7, 0, 3}, out, transferred), UsbStatus::Stall);

    // Exactly one packet of the device's 64-byte bulk pipe, the case where a zero-length packet is
    // needed to mark the end. `true` asks for it, and the flag in the record shows it.
    const std::vector<std::uint8_t> frame(64, 0xA5);
    std::promise<std::pair<UsbStatus, std::size_t>> wrote, read, polled;
    ASSERT_EQ(main->SubmitBulkOut(frame, true,
                                  [&](UsbStatus s, std::size_t n) {
                                      wrote.set_value({s, n});
                                  }),
              UsbStatus::Ok);
    EXPECT_EQ(Wait(wrote).second, 64u);
    device->Host().QueueBulkIn(0, {9, 8, 7});
    std::vector<std::uint8_t> buffer(512);
    ASSERT_EQ(main->SubmitBulkIn(buffer,
                                 [&](UsbStatus s, std::size_t n) {
                                     read.set_value({s, n});
                                 }),
              UsbStatus::Ok);
    EXPECT_EQ(Wait(read).second, 3u);
    // Two bytes are queued but the read yields 16: the packet comes padded with zeros, and the
    // capture holds the padded form.
    device->Host().QueueInterrupt(0, {0x11, 0x22});
    std::vector<std::uint8_t> packet(16);
    ASSERT_EQ(main->SubmitInterruptIn(packet,
                                      [&](UsbStatus s, std::size_t n) {
                                          polled.set_value({s, n});
                                      }),
              UsbStatus::Ok);
    EXPECT_EQ(Wait(polled).second, 16u);

    // Read while the capture is still open: every record is in the file.
    int linkType = 0;
    const std::vector<Record> records = ReadCapture(path, &linkType);
    EXPECT_EQ(linkType, DLT_USB_LINUX_MMAPPED);
    // Eight transfers of two records each: three for descriptors, two control requests, then bulk
    // out, bulk in and interrupt. Asserted, as the loop below indexes `expected` by the number of
    // records.
    ASSERT_EQ(records.size(), 16u);

    const auto deviceBytes = device->DeviceDescriptor().ToBytes();
    std::vector<std::uint8_t> configuration;
    // The device itself supplies the expected bytes, for descriptor type 2, index 0. Asking for at
    // most 255 keeps the total within one byte, as the cast below and the setup bytes in the table
    // require.
    AnswerControlRequest(*device, {0x80, 6, 0x0200, 0, 255}, {}, configuration);
    ASSERT_GT(configuration.size(), 9u);
    const auto total = static_cast<std::uint8_t>(configuration.size());
    using Bytes = std::vector<std::uint8_t>;
    struct Expected {
        char type;
        int transferType;
        int endpoint;
        std::optional<Bytes> setup;
        std::int32_t status;
        std::uint32_t length;
        Bytes data;
        std::uint32_t flags;
    };
    // A submission holds the data that goes out, a completion the data that came in. Setup fields
    // are low byte first, so the value 0x0100 stands as 0, 1. The configuration is read twice: 9
    // bytes, which include its total length, and then all of it. 0x200 goes with the transfers
    // from the device.
    const Expected expected[] = {
        {'S', 2, 0x80, Bytes{0x80, 6, 0, 1, 0, 0, 18, 0}, -115, 18, {}, 0x200},
        {'C', 2, 0x80, {}, 0, 18, Bytes(deviceBytes.begin(), deviceBytes.end()), 0x200},
        {'S', 2, 0x80, Bytes{0x80, 6, 0, 2, 0, 0, 9, 0}, -115, 9, {}, 0x200},
        {'C', 2, 0x80, {}, 0, 9, Bytes(configuration.begin(), configuration.begin() + 9), 0x200},
        {'S', 2, 0x80, Bytes{0x80, 6, 0, 2, 0, 0, total, 0}, -115, total, {}, 0x200},
        {'C', 2, 0x80, {}, 0, total, configuration, 0x200},
        {'S', 2, 0x80, Bytes{0xC0, 4, 0, 0, 0, 0, 2, 0}, -115, 2, {}, 0x200},
        {'C', 2, 0x80, {}, 0, 2, {214, 0}, 0x200},
        {'S', 2, 0x00, Bytes{0x40, 9, 7, 0, 0, 0, 3, 0}, -115, 3, {1, 2, 3}, 0},
        {'C', 2, 0x00, {}, -32, 0, {}, 0},
        {'S', 3, 0x01, {}, -115, 64, frame, UsbCapture::kFlagZeroPacket},
        {'C', 3, 0x01, {}, 0, 64, {}, UsbCapture::kFlagZeroPacket},
        {'S', 3, 0x81, {}, -115, 512, {}, 0x200},
        {'C', 3, 0x81, {}, 0, 3, {9, 8, 7}, 0x200},
        {'S', 1, 0x82, {}, -115, 16, {}, 0x200},
        {'C',
         1,
         0x82,
         {},
         0,
         16,
         Bytes{0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         0x200},
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        const Record& r = records[i];
        const Expected& e = expected[i];
        EXPECT_EQ(r.type, e.type);
        EXPECT_EQ(r.transferType, e.transferType);
        EXPECT_EQ(r.endpoint, e.endpoint);
        EXPECT_EQ(r.setup, e.setup);
        EXPECT_EQ(r.status, e.status);
        EXPECT_EQ(r.length, e.length);
        EXPECT_EQ(r.data, e.data);
        EXPECT_EQ(r.flags, e.flags);
        EXPECT_EQ(r.bus, 1);
        EXPECT_EQ(r.device, 1);
        // A submission and its completion share an id; each transfer has its own.
        EXPECT_EQ(r.id, records[i - i % 2].id);
        // Compares with the transfer just before: record 7 against 5, 6 against 4.
        if (i >= 2) {
            EXPECT_NE(r.id, records[i - 2].id);
        }
    }

    main.reset();
    other.reset();
    // The bus was given a pointer to `listener`, a local destroyed before the bus, so it is
    // stopped while both exist.
    bus->Stop();
    virtualBus->Unplug(id);
}

TEST_F(UsbCaptureTest, ATransferThatDoesNotStartIsAnErrorRecord) {
    const fs::path path = Path("e.pcap");
    std::string error;
    std::shared_ptr<UsbCapture> capture = UsbCapture::Create(path, error);
    ASSERT_TRUE(capture) << error;
    auto virtualBus = std::make_shared<VirtualBus>();
    const BusDeviceId id = virtualBus->Plug(std::make_shared<test::TestDevice>());
    const std::shared_ptr<Bus> bus = MakeRecordingBus(virtualBus, capture);
    Listener listener;
    bus->Start(&listener);
    ASSERT_EQ(listener.arrived.get_future().get(), id);
    std::unique_ptr<BusInterface> main;
    ASSERT_EQ(bus->Open(id, 0, main), UsbStatus::Ok);
    // Unplugged after opening, so the interface exists and the descriptors are recorded, but the
    // next transfer is refused by the submitting call itself.
    virtualBus->Unplug(id);

    std::vector<std::uint8_t> buffer(64);
    const UsbStatus status = main->SubmitBulkIn(buffer, [](UsbStatus, std::size_t) {});
    ASSERT_NE(status, UsbStatus::Ok);
    const std::vector<Record> records = ReadCapture(path);
    ASSERT_EQ(records.size(), 8u);  // the descriptors first
    EXPECT_EQ(records[6].type, 'S');
    EXPECT_EQ(records[7].type, 'E');
    EXPECT_EQ(records[7].id, records[6].id);
    EXPECT_EQ(records[7].status, UsbCapture::KernelStatus(status));
    main.reset();
    bus->Stop();
}

TEST_F(UsbCaptureTest, TheFileIsPrivateAndNeverReachedThroughALink) {
    const fs::path target = Path("target");
    std::ofstream(target) << "keep";
    fs::create_symlink(target, Path("link"));
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // These 38 characters are more than the header's 24, so leftovers of the old content would
    // show in the size. Mode 0644 has to be tightened as well.
    std::ofstream(Path("old")) << "an older capture, longer than a header";
    chmod(Path("old").c_str(), 0644);

    struct Case {
        std::string name;
        std::string error;  // empty: created
    } cases[] = {
        {"new", ""},
        {"old", ""},
        {"link", "cannot open it: "},
        {"fifo", "cannot open it: "},  // no reader: refused at once, no wait
        {"missing/a.pcap", "cannot open it: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = Path(c.name);
        std::string error;
        auto capture = UsbCapture::Create(path, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(capture);
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
            continue;
        }
        ASSERT_TRUE(capture) << error;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 24);  // the pcap header alone, written at once
        EXPECT_TRUE(ReadCapture(path).empty());
    }
    // Had the link been followed, a capture header would have replaced this text.
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

}  // namespace
}  // namespace tamby::driver
