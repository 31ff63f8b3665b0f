#pragma once

#include <cstddef>

#include "compat/win_types.h"

// Enumeration of device interfaces by interface class, over the installed
// device provider. A device information set is a snapshot taken when it is
// created.

using HDEVINFO = HANDLE;

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

// cbSize must be sizeof(SP_DEVICE_INTERFACE_DATA) (28, the 32-bit size, is
// accepted too).
struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

constexpr DWORD SPINT_ACTIVE = 0x00000001;

// cbSize must be the size of the fixed part: sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)
// (5, the 32-bit size, is accepted too). DevicePath runs on past the struct.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;

// Only DIGCF_DEVICEINTERFACE with a class GUID is supported (every interface
// the provider lists is present); anything else fails with
// ERROR_INVALID_PARAMETER and INVALID_HANDLE_VALUE. Without an installed
// provider the set is empty.
HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);

// Member `memberIndex` of the set's interfaces of `interfaceClassGuid`;
// FALSE with ERROR_NO_MORE_ITEMS past the last one.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, PSP_DEVINFO_DATA deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA deviceInterfaceData);

// The path of an enumerated interface. *requiredSize (when given) receives the
// size the detail needs; a detail buffer that is absent or smaller fails with
// ERROR_INSUFFICIENT_BUFFER, a wrong cbSize with ERROR_INVALID_USER_BUFFER.
BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet,
                                      PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData);

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet);
