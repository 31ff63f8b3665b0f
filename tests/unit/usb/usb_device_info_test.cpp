/*
 * Checks the record that describes one USB interface: its unset state, the defaults a query starts
 * from, its matching against filters and its text form. Values go in through StartQuery and the
 * setters and come back through the getters, Matches and Describe. Each test builds its own
 * records, so no device is needed and the order of the tests does not matter.
 */
#include "usb/usb_device_info.h"

#include <gtest/gtest.h>

#include "usb/device_filter.h"

namespace Torvin::USB {
namespace {

CUSBDeviceInfo Record(std::uint32_t productId, std::uint32_t function) {
    CUSBDeviceInfo info(3);
    info.SetProductId(productId);
    info.SetInterfaceFunction(function);
    return info;
}

// Reset clears the exclusion too, and only the slot survives. Version goes back to 0 here, not to
// the 0xFFFF that a started query leaves.
TEST(DeviceInfoTest, ConstructionAndResetLeaveNothingIdentified) {
    CUSBDeviceInfo info(7);
    info.StartQuery({"Sorvel Pavane", 1, false, "Control"});
    info.SetSerialNumber("A1");
    info.SetExcluded(true);
    info.Reset();
    EXPECT_EQ(info.GetSlot(), 7);
    EXPECT_EQ(info.GetProductId(), 0xFFFFFFFFu);
    EXPECT_EQ(info.GetInterfaceFunction(), 0xFFFFFFFFu);
    EXPECT_EQ(info.GetVersion(), 0);
    EXPECT_EQ(info.GetMaxMessageSize(), 0u);
    EXPECT_TRUE(info.GetProductName().empty());
    EXPECT_TRUE(info.GetSerialNumber().empty());
    EXPECT_FALSE(info.HasEventChannel());
    EXPECT_FALSE(info.IsExcluded());
}

// Unlike Reset, StartQuery keeps an exclusion set earlier. Until the device answers, text fields
// read "(unknown)" and function, mode and version 0xFFFF, which tells a started query from an
// unset record.
TEST(DeviceInfoTest, QueryStartsFromClassDefaultsAndKeepsExclusion) {
    CUSBDeviceInfo info(2);
    info.SetExcluded(true);
    info.StartQuery({"Morvath Generic USB Driver", 3, true, "Control"});
    EXPECT_EQ(info.GetProductId(), 3u);
    EXPECT_EQ(info.GetProductName(), "Morvath Generic USB Driver");
    EXPECT_EQ(info.GetInterfaceName(), "Control");
    EXPECT_TRUE(info.HasEventChannel());
    EXPECT_EQ(info.GetManufacturer(), "Morvath Tonik AB");
    EXPECT_EQ(info.GetSerialNumber(), "(unknown)");
    EXPECT_EQ(info.GetInterfaceDescription(), "(unknown)");
    EXPECT_EQ(info.GetInterfaceFunction(), 0xFFFFu);
    EXPECT_EQ(info.GetFirmwareMode(), 0xFFFF);
    EXPECT_EQ(info.GetVersion(), 0xFFFF);
    EXPECT_EQ(info.GetMaxMessageSize(), 0u);
    EXPECT_TRUE(info.IsExcluded());
    EXPECT_EQ(info.GetSlot(), 2);
}

TEST(DeviceInfoTest, FilterMatching) {
    const DeviceFilter instrument{{5}, 0};
    const DeviceFilter anything{{DeviceFilter::kAny}, DeviceFilter::kAny};
    const DeviceFilter nothing{{-1}, 0};
    const DeviceFilter several{{1, 2, 5}, 1};
    struct Case {
        const DeviceFilter* filter;
        std::uint32_t product;
        std::uint32_t function;
        bool matches;
    };
    // Product and function must both match: `instrument` takes product 5 with function 0 but not
    // with function 1. As 32 bits, -1 equals the unset id 0xFFFFFFFF, so a plain comparison would
    // let `nothing` match.
    const Case cases[] = {
        {&instrument, 5, 0, true},
        {&instrument, 5, 1, false},
        {&instrument, 4, 0, false},
        {&anything, 5, 0, true},
        {&anything, 0xFFFFFFFF, 0xFFFFFFFF, true},
        {&several, 2, 1, true},
        {&several, 3, 1, false},
        // An unset record never matches the filter that stands for no device.
        {&nothing, 0xFFFFFFFF, 0, false},
        {&nothing, 0xFFFF, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Record(c.product, c.function).Matches(*c.filter), c.matches)
            << "product " << c.product << " function " << c.function;
    }
    // An empty product list matches no product, even with the function left open.
    EXPECT_FALSE(Record(5, 0).Matches(DeviceFilter{{}, DeviceFilter::kAny}));
}

TEST(DeviceInfoTest, DescriptionNamesEveryCodeAndUnknownOnes) {
    CUSBDeviceInfo info;
    info.SetInterfaceName("Control");
    // The same number 2 is a known function but an unknown firmware mode, so the text must hold
    // both "DSP Monitor" and "Unknown (2)".
    info.SetInterfaceFunction(2);
    info.SetFirmwareMode(2);
    info.SetBuildKind(1);
    info.SetInterfaceDescription("Tamby main");
    const wxString text = info.Describe();
    EXPECT_NE(text.Find("Control"), wxNOT_FOUND);
    EXPECT_NE(text.Find("DSP Monitor"), wxNOT_FOUND);
    EXPECT_NE(text.Find("Unknown (2)"), wxNOT_FOUND);
    EXPECT_NE(text.Find("Debug"), wxNOT_FOUND);
    EXPECT_NE(text.Find("Tamby main"), wxNOT_FOUND);

    EXPECT_EQ(FirmwareModeName(4), "Update");
    // The 0xFFFF of an unanswered query has no name and is shown in decimal.
    EXPECT_EQ(FirmwareModeName(0xFFFF), "Unknown (65535)");
    EXPECT_EQ(InterfaceFunctionName(1), "Trace");
    EXPECT_EQ(BuildKindName(2), "Unknown (2)");
}

}  // namespace
}  // namespace Torvin::USB
