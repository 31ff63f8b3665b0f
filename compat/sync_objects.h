#pragma once

#include "compat/win_types.h"

// Events and waiting. Every call is thread-safe.

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// A manual-reset event stays signalled until ResetEvent; an auto-reset event
// releases exactly one waiter and resets itself. Named events are not
// supported (ERROR_NOT_SUPPORTED).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on an event or a thread (signalled once it has ended).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Waits until any of the objects is signalled and returns WAIT_OBJECT_0 + the
// lowest index that is; an auto-reset event is consumed by the wait that
// reports it. WAIT_TIMEOUT after `milliseconds` (INFINITE: never). WAIT_FAILED
// with ERROR_INVALID_HANDLE for a handle that cannot be waited on,
// ERROR_INVALID_PARAMETER for 0 or more than MAXIMUM_WAIT_OBJECTS handles, and
// ERROR_NOT_SUPPORTED for waitAll (only waiting for any is provided).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
