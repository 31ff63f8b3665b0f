#pragma once

#include <wx/string.h>

#include <cstdint>

namespace Torvin::USB {

// Outcome of a USB operation: a code of the table below and the system error
// that went with a failure (0 when there is none).
struct USBResult {
    std::int32_t code = 34;  // 34: not set yet
    std::uint32_t detail = 0;

    friend bool operator==(const USBResult&, const USBResult&) = default;
};

// Result codes, as the USB layer produces them.
enum USBResultCode : std::int32_t {
    kUsbSuccess = 0,
    kUsbOpenFailed = 1,
    kUsbAlreadyOpened = 2,
    kUsbReadPending = 5,
    kUsbReadFailed = 7,
    kUsbWriteFailed = 8,
    kUsbInterruptReadFailed = 9,
    kUsbNoMatchingOverlapped = 11,
    kUsbUndefinedProduct = 12,
    kUsbPostMessageFailed = 14,
    kUsbWaitFailed = 15,
    kUsbBuildDeviceListFailed = 16,
    kUsbRegisterEventFailed = 17,
    kUsbUnregisterEventFailed = 18,
    kUsbCompletionPortFailed = 19,
    kUsbNoAnswer = 20,  // identification timed out: the device does not answer
    kUsbUnknownError = 33,
    kUsbNotSet = 34,
};

// The user-facing text of a result; codes that carry a system error end with
// the system's text for it.
wxString USBResultText(const USBResult& result);

// The system's message for an error code, empty when it has none.
wxString SystemErrorText(std::uint32_t error);

}  // namespace Torvin::USB
