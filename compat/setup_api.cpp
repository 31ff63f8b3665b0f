/*
 * Lists device interfaces in the SetupAPI manner. SetupDiGetClassDevsA stores the provider's paths
 * for one class in a set behind a handle, SetupDiEnumDeviceInterfaces marks the caller's data with
 * a member number, and SetupDiGetDeviceInterfaceDetailA turns that number back into a path. The
 * set's contents are const, so the calls read it without a lock, and SetupDiDestroyDeviceInfoList
 * closes the handle.
 */
#include "compat/setup_api.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compat/device_provider.h"
#include "compat/handle_table.h"
#include "compat/last_error.h"

namespace tamby::compat {
namespace {

// The interfaces of one class present when the set was created.
class DeviceInfoSet : public KernelObject {
public:
    DeviceInfoSet(const GUID& interfaceClass, std::vector<std::string> paths)
        : interfaceClass(interfaceClass), paths(std::move(paths)) {}

    const GUID interfaceClass;
    const std::vector<std::string> paths;
};

// The 32-bit sizes are accepted besides this build's own.
constexpr DWORD kInterfaceData32 = 28;
constexpr DWORD kDetailFixed32 = 5;
// The path starts right after the 4-byte cbSize, at offset 4, although padding makes the struct 8
// bytes long. Sizes must therefore be computed from this offset, not from sizeof.
constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);

bool ValidInterfaceData(const SP_DEVICE_INTERFACE_DATA* data) {
    return data != nullptr &&
           (data->cbSize == sizeof(SP_DEVICE_INTERFACE_DATA) || data->cbSize == kInterfaceData32);
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace
}  // namespace tamby::compat

using namespace tamby::compat;

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND, DWORD flags) {
    if (classGuid == nullptr || enumerator != nullptr || (flags & DIGCF_DEVICEINTERFACE) == 0 ||
        (flags & DIGCF_ALLCLASSES) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> paths;
    // Without a provider the paths stay empty and the set is still valid; its first enumeration
    // then reports ERROR_NO_MORE_ITEMS.
    if (const auto provider = GetDeviceProvider()) paths = provider->ListInterfaces(*classGuid);
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::make_shared<DeviceInfoSet>(*classGuid, std::move(paths)));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA data) {
    // The reference keeps the set alive for this call even if another thread destroys the list
    // meanwhile.
    const auto set = LookupHandleAs<DeviceInfoSet>(deviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (interfaceClassGuid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!ValidInterfaceData(data)) return Fail(ERROR_INVALID_USER_BUFFER);
    // A class other than the set's own counts as having no members, so a caller's loop ends in the
    // usual way.
    if (!(*interfaceClassGuid == set->interfaceClass) || memberIndex >= set->paths.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    data->InterfaceClassGuid = set->interfaceClass;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = memberIndex + 1;  // names the member for the detail call
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData) {
    const auto set = LookupHandleAs<DeviceInfoSet>(deviceInfoSet);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!ValidInterfaceData(data)) return Fail(ERROR_INVALID_USER_BUFFER);
    // Reserved counts from 1, so 0 marks data that no enumeration has filled in. With three paths,
    // 1 to 3 are valid and 3 names paths[2].
    if (data->Reserved == 0 || data->Reserved > set->paths.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string& path = set->paths[data->Reserved - 1];
    // The last 1 is for the terminator: a path of 20 characters needs 4 + 20 + 1 = 25 bytes.
    const DWORD required = kPathOffset + static_cast<DWORD>(path.size()) + 1;
    // Written before the buffer is checked, so a first call with a null detail and size 0 learns
    // the size although it fails with ERROR_INSUFFICIENT_BUFFER.
    if (requiredSize != nullptr) *requiredSize = required;
    if (detail == nullptr) {
        return Fail(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
    }
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) &&
        detail->cbSize != kDetailFixed32) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (detailSize < required) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    if (deviceInfoData != nullptr) {
        if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
            return Fail(ERROR_INVALID_USER_BUFFER);
        }
        deviceInfoData->ClassGuid = set->interfaceClass;
        // The same number, counted from 1, that the enumeration put in Reserved.
        deviceInfoData->DevInst = static_cast<DWORD>(data->Reserved);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
    // The type check keeps this call from closing a handle of another kind, such as an event.
    if (!LookupHandleAs<DeviceInfoSet>(deviceInfoSet)) return Fail(ERROR_INVALID_HANDLE);
    return CloseHandle(deviceInfoSet);
}
