#pragma once

#include "compat/win_types.h"

// The process and its modules.

// Cast to the function's own type before calling.
using FARPROC = LONG_PTR(WINAPI*)();

// The pseudo handle of the current process.
HANDLE GetCurrentProcess();

// This program always runs natively: *wow64 = FALSE.
BOOL IsWow64Process(HANDLE process, PBOOL wow64);

void Sleep(DWORD milliseconds);

// Null: the program's own module. "kernel32" (".dll" optional, any case): the
// system module that IsWow64Process is looked up in. Anything else: null with
// ERROR_FILE_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR moduleName);

// Only kernel32's IsWow64Process is exported; other names give null with
// ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
