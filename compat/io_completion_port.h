#pragma once

#include "compat/device_file.h"
#include "compat/win_types.h"

// I/O completion ports. A file bound to a port queues one packet per finished
// transfer: {bytes transferred, the binding's completion key, the transfer's
// OVERLAPPED address}. Every call is thread-safe.

// With file == INVALID_HANDLE_VALUE: creates a port (existingPort must be
// null). Otherwise binds the file to existingPort (or to a new port when null)
// with `key`, and returns the port. A file can be bound once
// (ERROR_INVALID_PARAMETER afterwards). concurrentThreads is ignored.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key,
                              DWORD concurrentThreads);

// Takes the oldest packet. TRUE for a successful transfer or a posted packet.
// FALSE with *overlapped set: the transfer failed, GetLastError gives why
// (ERROR_OPERATION_ABORTED when cancelled) and *bytes what it moved anyway.
// FALSE with *overlapped null: no packet (WAIT_TIMEOUT as the last error) or a
// bad port handle.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED* overlapped,
                               DWORD milliseconds);

// Queues a packet of the caller's own, returned as given (and as success).
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped);
