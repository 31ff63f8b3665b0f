/*
 * Checks the Win32 resource calls against bytes placed in the compat registry. The fixture
 * registers one four-byte resource under type BIN and id 101 before each test and removes it
 * afterwards; the tests then go from FindResourceA through LoadResource to LockResource, or
 * provoke a failure and read the last error. The registry outlives a single test, so whatever a
 * test adds beyond the fixture's pair it has to remove itself.
 */
#include "compat/module_resource.h"

#include <gtest/gtest.h>

#include <array>

#include "compat/last_error.h"
#include "compat/process.h"
#include "compat/resource_registry.h"

namespace {

// Has static storage because the tests expect LockResource to return this very address, not a copy
// of the bytes.
const std::array<BYTE, 4> kImage{0xDE, 0xAD, 0xBE, 0xEF};

class ModuleResource : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so the tests can rely on the pair
        // being present.
        ASSERT_TRUE(tamby::compat::RegisterModuleResource("BIN", MAKEINTRESOURCEA(101),
                                                          kImage.data(), kImage.size()));
    }
    void TearDown() override {
        // Without this the next SetUp would fail, since a pair that is already registered is
        // refused.
        tamby::compat::UnregisterModuleResource("BIN", MAKEINTRESOURCEA(101));
    }
};

TEST_F(ModuleResource, FindLoadLockAndSizeReachTheRegisteredBytes) {
    // Lower case on purpose: the type was registered as "BIN".
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(101), "bin");
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = LoadResource(nullptr, found);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(LockResource(loaded), kImage.data());
    EXPECT_EQ(SizeofResource(nullptr, found), kImage.size());

    // The program's module handle names the same module as null.
    HMODULE self = GetModuleHandleA(nullptr);
    HRSRC viaHandle = FindResourceA(self, MAKEINTRESOURCEA(101), "BIN");
    ASSERT_NE(viaHandle, nullptr);
    EXPECT_EQ(LockResource(LoadResource(self, viaHandle)), kImage.data());
    EXPECT_EQ(SizeofResource(self, viaHandle), kImage.size());
}

TEST_F(ModuleResource, FindFailuresNameTheMissingPart) {
    struct Case {
        LPCSTR name;
        LPCSTR type;
        DWORD error;
    };
    const Case cases[] = {
        {MAKEINTRESOURCEA(102), "BIN", ERROR_RESOURCE_NAME_NOT_FOUND},
        {"101", "BIN", ERROR_RESOURCE_NAME_NOT_FOUND},  // a string is not the id
        {MAKEINTRESOURCEA(101), "ICON", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {nullptr, "BIN", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // Cleared for each row, because neighbouring rows expect the same code and a leftover one
        // would pass.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(FindResourceA(nullptr, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // Only the program's own module carries resources.
    int other = 0;
    // The address of a local serves as a module handle that names no module.
    EXPECT_EQ(FindResourceA(&other, MAKEINTRESOURCEA(101), "BIN"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

TEST_F(ModuleResource, ForeignOrStaleHandlesFail) {
    HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(101), "BIN");
    HGLOBAL loaded = LoadResource(nullptr, found);
    ASSERT_NE(loaded, nullptr);

    // A found handle is not a loaded one and vice versa; made-up values fail.
    EXPECT_EQ(LockResource(found), nullptr);
    // The compiler accepts either kind of handle here, so a mix-up has to be caught at run time.
    EXPECT_EQ(LoadResource(nullptr, loaded), nullptr);
    EXPECT_EQ(SizeofResource(nullptr, loaded), 0u);
    EXPECT_EQ(LockResource(nullptr), nullptr);
    EXPECT_EQ(LoadResource(nullptr, reinterpret_cast<HRSRC>(0x7FFF)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);

    // Unregistering invalidates what was handed out, and a new registration
    // of the same pair gets a fresh handle.
    ASSERT_TRUE(tamby::compat::UnregisterModuleResource("BIN", MAKEINTRESOURCEA(101)));
    EXPECT_EQ(LockResource(loaded), nullptr);
    EXPECT_EQ(SizeofResource(nullptr, found), 0u);
    // Registers 2 bytes instead of 4, so the size below tells the new registration from the old.
    // TearDown removes this one.
    ASSERT_TRUE(
        tamby::compat::RegisterModuleResource("BIN", MAKEINTRESOURCEA(101), kImage.data(), 2));
    HRSRC again = FindResourceA(nullptr, MAKEINTRESOURCEA(101), "BIN");
    EXPECT_NE(again, found);
    EXPECT_EQ(SizeofResource(nullptr, again), 2u);
}

TEST_F(ModuleResource, RegistrationRejectsDuplicatesAndNulls) {
    // Counts as a duplicate of the fixture's "BIN" because type names ignore case.
    EXPECT_FALSE(
        tamby::compat::RegisterModuleResource("bin", MAKEINTRESOURCEA(101), kImage.data(), 1));
    EXPECT_FALSE(tamby::compat::RegisterModuleResource("BIN", MAKEINTRESOURCEA(103), nullptr, 0));
    EXPECT_FALSE(tamby::compat::RegisterModuleResource(nullptr, "X", kImage.data(), 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Id 103 was refused above, so there must be nothing to remove.
    EXPECT_FALSE(tamby::compat::UnregisterModuleResource("BIN", MAKEINTRESOURCEA(103)));
    // String names are matched without regard to case, as on Windows.
    ASSERT_TRUE(tamby::compat::RegisterModuleResource("Png", "AppIcon", kImage.data(), 1));
    EXPECT_NE(FindResourceA(nullptr, "APPICON", "png"), nullptr);
    // Removed here under yet another casing, since TearDown only knows the BIN pair.
    EXPECT_TRUE(tamby::compat::UnregisterModuleResource("PNG", "appicon"));
}

}  // namespace
