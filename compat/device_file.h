#pragma once

#include "compat/win_types.h"

// Files on device interfaces: the paths that SetupAPI reports, served by the
// installed device provider (see compat/device_provider.h).

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// Control codes: CTL_CODE(device type, function, method, access).
constexpr DWORD FILE_DEVICE_UNKNOWN = 0x00000022;
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// One overlapped transfer. Internal is STATUS_PENDING while it runs; after it
// has finished Internal holds its status and InternalHigh the bytes moved.
// Read them through GetOverlappedResult.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

constexpr ULONG_PTR STATUS_PENDING = 0x00000103;
#define HasOverlappedIoCompleted(lpOverlapped) ((lpOverlapped)->Internal != STATUS_PENDING)

// Opens a device interface path. Device interfaces are opened without sharing:
// while a handle is open a second open fails with ERROR_ACCESS_DENIED. A path
// that is not present gives ERROR_FILE_NOT_FOUND. Only OPEN_EXISTING is
// supported.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Reads from the device's bulk-in pipe / writes one transfer to its bulk-out
// pipe. On a handle opened with FILE_FLAG_OVERLAPPED an OVERLAPPED is required
// and the call returns FALSE with ERROR_IO_PENDING once the transfer is under
// way; it finishes on another thread (event set, completion packet queued).
// Without the flag the call waits and returns the outcome.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);

// The outcome of an overlapped transfer on `file`. With wait, blocks until it
// has finished, whether or not its OVERLAPPED has an event. Without
// wait, a running transfer gives ERROR_IO_INCOMPLETE. A failed transfer gives
// FALSE with its error (ERROR_OPERATION_ABORTED when cancelled) and still
// reports the bytes it moved.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

// Cancels every transfer running on the file, whichever thread started it. Each
// finishes with ERROR_OPERATION_ABORTED (its packet is still queued); when
// CancelIo returns none of them touches its buffer any more.
BOOL CancelIo(HANDLE file);

// Sends a control request to the device's driver, which completes it at once.
// With an OVERLAPPED the outcome is also recorded in it, its event set and a
// packet queued, as for a transfer.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                     LPOVERLAPPED overlapped);
