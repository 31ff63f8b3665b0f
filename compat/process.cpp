/*
 * Answers process and module queries with fixed values instead of asking the host system.
 * GetModuleHandleA gives one of two constant handles, and GetProcAddress recognises the kernel one
 * by comparison, so the usual chain of module, function address and call ends in the
 * IsWow64Process defined here.
 */
#include "compat/process.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "compat/last_error.h"

namespace {

// Module handles are fixed values outside the handle table's range.
const HMODULE kProgramModule = reinterpret_cast<HMODULE>(std::uintptr_t{0x00400000});
const HMODULE kKernelModule = reinterpret_cast<HMODULE>(std::uintptr_t{0x7FF00000});

std::string Lower(const char* text) {
    std::string lower(text);
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

}  // namespace

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

BOOL IsWow64Process(HANDLE, PBOOL wow64) {
    if (wow64 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *wow64 = FALSE;
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        // A zero wait only offers the processor to other threads.
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (moduleName == nullptr) return kProgramModule;
    const std::string name = Lower(moduleName);
    if (name == "kernel32" || name == "kernel32.dll") return kKernelModule;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    // The integer test must come before strcmp, which would otherwise read a small ordinal as an
    // address. Unlike module names, the function name is matched with case.
    if (module == kKernelModule && procName != nullptr && !IS_INTRESOURCE(procName) &&
        std::strcmp(procName, "IsWow64Process") == 0) {
        // Through void (*)(), the type that casts to any function type cleanly.
        return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&IsWow64Process));
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}
