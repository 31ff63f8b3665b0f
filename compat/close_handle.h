#pragma once

#include "compat/win_types.h"

// Closes a handle of any kind the subset hands out (events, threads, files,
// completion ports, device information sets). FALSE with ERROR_INVALID_HANDLE
// for a value that is not open.
BOOL CloseHandle(HANDLE handle);
