#pragma once

#include "compat/windows.h"

// The module resource calls the main window makes to reach the embedded OS
// image. The program uses the real ones; tests substitute failing ones.
struct ResourceCalls {
    HRSRC(WINAPI* find)(HMODULE, LPCSTR, LPCSTR) = FindResourceA;
    HGLOBAL(WINAPI* load)(HMODULE, HRSRC) = LoadResource;
    LPVOID(WINAPI* lock)(HGLOBAL) = LockResource;
    DWORD(WINAPI* size)(HMODULE, HRSRC) = SizeofResource;
};
