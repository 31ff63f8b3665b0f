#pragma once

#include "compat/module_resource.h"

// The module resource calls the main window makes to reach the embedded OS
// image. The program uses the real ones; tests substitute failing ones.
struct ResourceCalls {
    HRSRC (*find)(HMODULE, LPCSTR, LPCSTR) = FindResourceA;
    HGLOBAL (*load)(HMODULE, HRSRC) = LoadResource;
    LPVOID (*lock)(HGLOBAL) = LockResource;
    DWORD (*size)(HMODULE, HRSRC) = SizeofResource;
};
