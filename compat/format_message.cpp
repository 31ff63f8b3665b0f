/*
 * Turns a Win32 error code into a fixed English sentence. FormatMessageA checks the flags, has
 * TextOf look the code up in kMessages and copies the sentence with its terminating zero into the
 * caller's buffer or into a newly allocated block. The return value is the length without that
 * zero, and 0 stands for failure. The source, language and argument parameters are ignored, so no
 * inserts are expanded.
 */
#include "compat/format_message.h"

#include <algorithm>
#include <cstring>

#include "compat/last_error.h"
#include "compat/local_memory.h"
#include "compat/sync_objects.h"

namespace {

struct Message {
    DWORD code;
    const char* text;
};

// One short sentence for each error code the subset and the driver produce.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation succeeded."},
    {ERROR_INVALID_FUNCTION, "The device does not know this request."},
    {ERROR_FILE_NOT_FOUND, "The device or file was not found."},
    {ERROR_ACCESS_DENIED, "Access denied: the device is in use."},
    {ERROR_INVALID_HANDLE, "The handle is not open."},
    {ERROR_NOT_ENOUGH_MEMORY, "Out of memory."},
    {ERROR_GEN_FAILURE, "The device did not carry out the request."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_INVALID_PARAMETER, "A parameter is wrong."},
    {ERROR_BROKEN_PIPE, "The connection has been closed."},
    {ERROR_CALL_NOT_IMPLEMENTED, "The function is not available."},
    {ERROR_SEM_TIMEOUT, "The device did not answer in time."},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer is too small."},
    {ERROR_PROC_NOT_FOUND, "The function was not found."},
    {WAIT_TIMEOUT, "The wait timed out."},
    {ERROR_MORE_DATA, "The device sent more data than the buffer holds."},
    {ERROR_NO_MORE_ITEMS, "There are no more items."},
    {ERROR_MR_MID_NOT_FOUND, "There is no text for this error."},
    {ERROR_ABANDONED_WAIT_0, "The object waited on was closed."},
    {ERROR_OPERATION_ABORTED, "The transfer was cancelled."},
    {ERROR_IO_INCOMPLETE, "The transfer has not finished yet."},
    {ERROR_IO_PENDING, "The transfer is in progress."},
    {ERROR_IO_DEVICE, "The request failed with an input/output error of the device."},
    {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected."},
    {ERROR_PRIVILEGE_NOT_HELD, "This user may not open the device (its permissions)."},
    {ERROR_INVALID_WINDOW_HANDLE, "The window does not exist."},
    {ERROR_CANNOT_FIND_WND_CLASS, "The window class is not registered."},
    {ERROR_CLASS_ALREADY_EXISTS, "The window class is already registered."},
    {ERROR_CLASS_DOES_NOT_EXIST, "The window class does not exist."},
    {ERROR_CLASS_HAS_WINDOWS, "The window class still has windows."},
    {ERROR_TIMEOUT, "The operation timed out."},
    {ERROR_INVALID_USER_BUFFER, "The structure passed has the wrong size."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The resource has no data."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The resource type was not found."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The resource name was not found."},
};

// Searches row by row, so the table needs no order; if a code were listed twice, the first row
// would win. Null means the code has no row.
const char* TextOf(DWORD code) {
    for (const Message& message : kMessages) {
        if (message.code == code) return message.text;
    }
    return nullptr;
}

}  // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size,
                     va_list*) {
    // Only the built-in table is served, so the system flag is required and text from a string or
    // module is refused. Flags not tested in this function have no effect.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0 ||
        buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = TextOf(messageId);
    if (text == nullptr) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Excludes the terminator: "Out of memory." gives 14, so the caller's buffer must hold at
    // least 15 characters.
    const DWORD length = static_cast<DWORD>(std::strlen(text));
    char* target = buffer;
    // In this mode `buffer` is really the address of the caller's pointer, which receives the new
    // block. The caller owns that block and frees it with LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // `size` is the least the caller wants allocated.
        target = static_cast<char*>(LocalAlloc(LMEM_FIXED, std::max<SIZE_T>(length + 1, size)));
        // Returns before the caller's pointer is written, so it keeps its old value.
        if (target == nullptr) return 0;
        *reinterpret_cast<LPSTR*>(buffer) = target;
    } else if (size < length + 1) {
        // A short buffer is left untouched; the text is not cut to fit.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(target, text, length + 1);
    SetLastError(ERROR_SUCCESS);
    return length;
}
