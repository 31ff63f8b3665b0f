/*
 * Checks device enumeration by interface class against a provider that lists settable paths for
 * one class and none for others. Enumerate walks a whole set as a caller would, while the later
 * tests probe the snapshot, the size checks and the refused requests call by call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/device_provider.h"
#include "compat/windows.h"

namespace {

// The two classes differ only in their first field.
constexpr GUID kClass = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kOtherClass = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

class ListProvider : public tamby::compat::DeviceProvider {
public:
    std::vector<std::string> ListInterfaces(const GUID& c) override {
        return c == kClass ? paths : std::vector<std::string>{};
    }
    DWORD Open(const std::string&, DWORD, std::shared_ptr<tamby::compat::DeviceFile>&) override {
        return ERROR_FILE_NOT_FOUND;
    }
    std::vector<std::string> paths;
};

// Enumerates a class the way the program does: the detail buffer grows on
// ERROR_INSUFFICIENT_BUFFER and serves the following members.
std::vector<std::string> Enumerate(const GUID& c) {
    std::vector<std::string> found;
    HDEVINFO set =
        SetupDiGetClassDevsA(&c, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = nullptr;
    DWORD size = 0;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &c, i, &data); ++i) {
        DWORD required = 0;
        // The first call passes no buffer and learns the size. In the first test the buffer grows
        // for the first path and again for the longer second one, and the third fits without a new
        // allocation.
        while (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, &required, nullptr)) {
            EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
            // On the first pass detail is null, which LocalFree accepts.
            LocalFree(detail);
            detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LPTR, required));
            // This is the fixed size of the structure, not of the allocation, and it must be set
            // again in each new buffer because the next call checks it.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            size = required;
        }
        found.emplace_back(detail->DevicePath);
    }
    // Read before LocalFree and the destroy call, which could change the last error. It shows that
    // the loop ended at the end of the list and not on a failure.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    LocalFree(detail);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    return found;
}

class SetupApi : public ::testing::Test {
protected:
    void SetUp() override { tamby::compat::SetDeviceProvider(provider); }
    void TearDown() override { tamby::compat::SetDeviceProvider(nullptr); }
    std::shared_ptr<ListProvider> provider = std::make_shared<ListProvider>();
};

TEST_F(SetupApi, EnumeratesPathsOfTheClassWithTheRequiredSizeProtocol) {
    provider->paths = {"\\\\?\\a", "\\\\?\\a-much-longer-path-than-the-first", "\\\\?\\b"};
    EXPECT_EQ(Enumerate(kClass), provider->paths);
    EXPECT_TRUE(Enumerate(kOtherClass).empty());
    provider->paths.clear();
    EXPECT_TRUE(Enumerate(kClass).empty());
}

TEST_F(SetupApi, SetIsASnapshotAndDetailChecksItsBuffers) {
    provider->paths = {"p1"};
    HDEVINFO set = SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    // Emptying the provider after the set exists shows that the set holds its own copy of the
    // paths.
    provider->paths.clear();
    SP_DEVICE_INTERFACE_DATA data{};
    // With 4-byte pointers the structure takes 4 + 16 + 4 + 4 = 28 bytes.
    data.cbSize = 28;  // the 32-bit size is accepted too
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 0, &data));
    EXPECT_TRUE(data.InterfaceClassGuid == kClass);

    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    const DWORD offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    // The path "p1" and its terminator take 3 bytes after the 4-byte cbSize, so 7 are required.
    EXPECT_EQ(required, offset + 3);

    // The alignment lets the raw bytes be used as the detail structure, whose first member is a
    // DWORD.
    alignas(8) char storage[64] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage);
    // 5 is the packed size: 4 bytes of cbSize and one character. With it valid, the failure below
    // comes only from the buffer being one byte short, 6 instead of 7.
    detail->cbSize = 5;
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required - 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Now the buffer is large enough and only cbSize is wrong, which gives a different error.
    detail->cbSize = 3;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    detail->cbSize = 5;
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    EXPECT_STREQ(detail->DevicePath, "p1");

    data.cbSize = 12;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kClass, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    SetupDiDestroyDeviceInfoList(set);
    // The first destroy ended the handle, so a second one is refused.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SetupApi, OnlyInterfaceEnumerationByClassIsServed) {
    // The class alone is not enough without DIGCF_DEVICEINTERFACE, nor is that flag without a
    // class.
    EXPECT_EQ(SetupDiGetClassDevsA(&kClass, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
}

}  // namespace
