// An instrument that the system does not let this user open: the driver
// traces it and tells its handler, also when the handler comes later, and it
// is not mistaken for one held by another application.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compat/windows.h"
#include "driver/driver.h"

namespace {

using tamby::driver::BusDeviceId;
using tamby::driver::BusDeviceInfo;
using tamby::driver::UsbStatus;

// Reports one device of the vendor and one of another vendor as refused;
// opening fails as the libusb bus does for a refused device.
class RefusingBus : public tamby::driver::Bus {
public:
    void Start(tamby::driver::BusListener* listener) override {
        for (std::uint16_t vendor : {tamby::driver::kVendorId, std::uint16_t{0x0001}}) {
            BusDeviceInfo device;
            device.id = vendor;
            device.descriptor.idVendor = vendor;
            device.descriptor.idProduct = 5;
            device.interfaces.emplace_back();
            listener->OnDeviceArrived(device);
            listener->OnDeviceInaccessible(device);
        }
    }
    void Stop() override {}
    UsbStatus Open(BusDeviceId, std::uint8_t,
                   std::unique_ptr<tamby::driver::BusInterface>&) override {
        return UsbStatus::AccessDenied;
    }
};

TEST(InaccessibleDevice, IsTracedAndReportedButNotTakenAsHeld) {
    std::vector<std::string> traced;
    tamby::driver::SetTraceSink([&](const std::string& line) { traced.push_back(line); });
    tamby::driver::Driver driver(std::make_shared<RefusingBus>());

    std::vector<std::string> told;
    driver.SetInaccessibleHandler([&](const std::string& what) { told.push_back(what); });
    ASSERT_EQ(told.size(), 1u);  // only the vendor's device, passed on when the handler came
    EXPECT_NE(told[0].find("may not open"), std::string::npos);
    EXPECT_NE(std::find(traced.begin(), traced.end(), told[0]), traced.end());

    // Listed, but opening it is refused for want of permission, not with
    // ERROR_ACCESS_DENIED ("Device already opened by another application").
    const GUID& generic = kDriverClassGeneric;
    const HDEVINFO set =
        SetupDiGetClassDevsA(&generic, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &generic, 0, &data));
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
    std::vector<char> buffer(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr));
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(CreateFileA(detail->DevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    tamby::driver::SetTraceSink(nullptr);
}

}  // namespace
