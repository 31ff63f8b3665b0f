#pragma once

#include "compat/win_types.h"

// Local memory: what FormatMessageA allocates and what callers allocate for
// SetupAPI details. Blocks are fixed; the handle is the address.

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Null with ERROR_NOT_ENOUGH_MEMORY on failure; LMEM_MOVEABLE is not supported
// (ERROR_INVALID_PARAMETER).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success (and for null).
HLOCAL LocalFree(HLOCAL memory);
