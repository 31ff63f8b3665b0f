/*
 * Turns numeric USB results and Windows error codes into readable text. USBResultText picks either
 * a finished sentence or a prefix by code, and completes a prefix with what SystemErrorText gets
 * from Windows for the detail. Neither function keeps state between calls.
 */
#include "usb/usb_result.h"

#include "compat/windows.h"

namespace Torvin::USB {

wxString SystemErrorText(std::uint32_t error) {
    LPSTR text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in the pointer
    // passed as the buffer, hence the cast; LocalFree must release it. IGNORE_INSERTS is needed
    // because no arguments are supplied for placeholders such as %1.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text),
        0, nullptr);
    wxString result;
    if (length > 0 && text != nullptr) result = wxString(text, wxConvLibc, length);
    LocalFree(text);
    // Windows ends its texts with a line break; the callers append them.
    return result.Trim();
}

wxString USBResultText(const USBResult& result) {
    // Codes whose text ends with the system's text for the detail.
    const char* withSystemText = nullptr;
    switch (result.code) {
        case 0:
            return "Success";
        case 1:
            withSystemText = "Unable to open device: ";
            break;
        case 2:
            return "Device already opened by another application";
        case 3:
            return "Bulk pipe read cancelled";
        case 4:
            return "Bulk pipe write cancelled";
        case 5:
            return "Unable to start an async bulk read: A read already sent out";
        case 6:
            return "Interrupt pipe read cancelled";
        case 7:
            withSystemText = "Bulk pipe read failed: ";
            break;
        case 8:
            withSystemText = "Bulk pipe write failed: ";
            break;
        case 9:
            withSystemText = "Interrupt pipe read failed: ";
            break;
        case 10:
            return "Unknown internal error";
        case 11:
            return "No matching overlapped structure";
        case 12:
            return "Undefined product type";
        case 13:
            return "Device not supported";
        case 14:
            withSystemText = "PostMessage failed: ";
            break;
        case 15:
            withSystemText = "WaitForMultiple failed: ";
            break;
        case 16:
            withSystemText = "BuildDeviceList failed: ";
            break;
        case 17:
            withSystemText = "RegisterEvent failed: ";
            break;
        case 18:
            withSystemText = "UnregisterEvent failed: ";
            break;
        case 19:
            withSystemText = "Unable to create IOCompletionPort: ";
            break;
        case 20:
            withSystemText = "Device does not answer its identification: ";
            break;
        case 33:
            return "Unknown error";
        // Also reached by 34, the code of a result not yet set.
        default:
            return "Unknown result";
    }
    // Only cases that set a prefix arrive here, so a new case must set one or return. Code 7 with
    // detail 5 gives "Bulk pipe read failed: " plus the system's access-denied text; a detail
    // without a message leaves the bare prefix.
    return wxString(withSystemText) + SystemErrorText(result.detail);
}

}  // namespace Torvin::USB
