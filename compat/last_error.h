#pragma once

#include "compat/win_types.h"

// The calling thread's last error, as each call of the subset leaves it.
DWORD GetLastError();
void SetLastError(DWORD error);
