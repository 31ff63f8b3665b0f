/*
 * Checks the query helpers against a scripted device in memory, with no driver or bus involved.
 * The fixture installs a FakeProvider for the whole process and adds one device at "fake#0"; a
 * test changes that device's config, opens it and compares what the helpers return. The answers
 * are built by FakeFile in fake_device.cpp.
 */
#include "usb/device_queries.h"

#include <gtest/gtest.h>

#include <memory>

#include "compat/usb_driver_contract.h"
#include "compat/windows.h"
#include "tests/unit/usb/fake_device.h"
#include "usb/product_table.h"

namespace Torvin::USB {
namespace {

class DeviceQueriesTest : public ::testing::Test {
protected:
    void SetUp() override {
        provider_ = std::make_shared<test::FakeProvider>();
        tamby::compat::SetDeviceProvider(provider_);
        device_ = provider_->Add("fake#0", {GenericInterfaceClass()});
    }
    // Closes the handle while the provider is still installed, and only if a test opened one.
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        tamby::compat::SetDeviceProvider(nullptr);
    }
    // Keeps the handle for TearDown(), so a test that stops at a failed ASSERT still has it
    // closed.
    HANDLE Open() {
        handle_ = CreateFileA("fake#0", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        return handle_;
    }

    std::shared_ptr<test::FakeProvider> provider_;
    std::shared_ptr<test::FakeDevice> device_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(DeviceQueriesTest, ReadsDescriptorStringsAndVendorAnswers) {
    device_->config.strings[2] = u"T\u00e4mby\u0141";  // the high byte is dropped
    const HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::uint16_t vendor = 0, product = 0;
    ASSERT_TRUE(QueryDeviceDescriptor(h, vendor, product));
    EXPECT_EQ(vendor, 0x1209);
    EXPECT_EQ(product, 5);
    std::string text;
    ASSERT_TRUE(QueryStringDescriptor(h, IOCTL_GET_PRODUCT_INDEX, text));
    // U+00E4 keeps its low byte E4, while U+0141 loses the 01 and becomes 41, the letter A.
    EXPECT_EQ(text, "T\xe4mby\x41");
    std::uint16_t word = 0;
    ASSERT_TRUE(QueryVendorWord(h, 4, word));
    EXPECT_EQ(word, 214);
    std::uint32_t dword = 0;
    ASSERT_TRUE(QueryVendorDword(h, 8, dword));
    EXPECT_EQ(dword, 0x1000u);
    ASSERT_TRUE(QueryInterfaceDescription(h, 0, text));
    EXPECT_EQ(text, "Tamby");
    ASSERT_TRUE(QueryDriverName(h, text));
    EXPECT_EQ(text, "TAMBYUSB");
    ASSERT_TRUE(QueryInterfaceNumber(h, word));
    EXPECT_EQ(word, 0);
}

TEST_F(DeviceQueriesTest, IndexZeroReadsTheLanguageTableAsText) {
    device_->config.serialIndex = 0;
    const HANDLE h = Open();
    std::string text;
    ASSERT_TRUE(QueryStringDescriptor(h, IOCTL_GET_SERIAL_INDEX, text));
    // String 0 holds the language id 0x0409. Read as text it is one character, cut to its low byte
    // 09.
    EXPECT_EQ(text, std::string(1, '\x09'));
}

TEST_F(DeviceQueriesTest, ShortOrFailedAnswersLeaveTheFieldAlone) {
    device_->config.vendor[2] = {1};        // 1 byte for a 2-byte request
    device_->config.vendor[8] = {1, 2, 3};  // 3 bytes for a 4-byte request
    device_->config.strings.erase(3);       // the serial stalls
    const HANDLE h = Open();
    // A marker that shows partial writes too: storing just the one byte received would turn 5A5A
    // into 5A01.
    std::uint16_t word = 0x5A5A;
    EXPECT_FALSE(QueryVendorWord(h, 2, word));
    EXPECT_FALSE(QueryVendorWord(h, 7, word));  // unknown request
    EXPECT_EQ(word, 0x5A5A);
    std::uint32_t dword = 0xA5A5A5A5;
    EXPECT_FALSE(QueryVendorDword(h, 8, dword));
    EXPECT_EQ(dword, 0xA5A5A5A5u);
    std::string text = "kept";
    EXPECT_FALSE(QueryStringDescriptor(h, IOCTL_GET_SERIAL_INDEX, text));
    EXPECT_EQ(text, "kept");
}

}  // namespace
}  // namespace Torvin::USB
