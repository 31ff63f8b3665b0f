#pragma once

// Resources of the program's own module: read-only data linked into the
// program (with .incbin) and registered at start-up (compat/resource_registry.h),
// then found and mapped with the four calls the program uses on Windows. Handles are small
// integers; a resource's data belongs to the program and is never freed.
//
// Only the program's own module exists: pass nullptr as the module. Names and
// types are either strings (compared without regard to ASCII case) or
// integer ids made with MAKEINTRESOURCEA.

#include "compat/win_types.h"

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);
