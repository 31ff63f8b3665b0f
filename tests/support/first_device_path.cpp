/*
 * Polls SetupAPI from inside RunUntil until a device interface of the generic class is listed,
 * then returns its path. Each poll opens a new device information set, because an existing set
 * does not pick up devices that arrive later.
 */
#include "tests/support/first_device_path.h"

#include <vector>

#include "compat/windows.h"
#include "driver/driver.h"
#include "tests/support/event_loop.h"

namespace tamby::test {

std::string FirstDevicePath() {
    std::string path;
    RunUntil([&] {
        const GUID& generic = kDriverClassGeneric;
        const HDEVINFO set =
            SetupDiGetClassDevsA(&generic, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &generic, 0, &data)) {
            DWORD required = 0;
            // With no buffer this call only reports the needed size in required.
            SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
            std::vector<char> buffer(required);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
            // The size of the fixed structure, not of the buffer; SetupAPI rejects other values.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) {
                path = detail->DevicePath;
            }
        }
        SetupDiDestroyDeviceInfoList(set);
        return !path.empty();
    });
    return path;
}

}  // namespace tamby::test
