/*
 * Checks threads and process queries of the compat layer. An event holds a new thread inside
 * WaitThenReturn, which lets the test inspect it while it is certain to be running, then release
 * it and read its exit code. The other tests cover refused requests and lookups by module and
 * procedure name.
 */
#include <gtest/gtest.h>

#include "compat/windows.h"

namespace {

DWORD WaitThenReturn(LPVOID parameter) {
    // The creator passes the event as the thread parameter and must keep it open until this wait
    // is over.
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 42;
}

TEST(Threads, ExitCodeIsStillActiveUntilTheThreadReturns) {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn, go, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    // No race here: go is still unset, so the thread cannot have returned.
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);

    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_ABOVE_NORMAL);
    EXPECT_FALSE(TerminateThread(thread, 1));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    SetEvent(go);
    // Waiting on the thread handle first guarantees that the exit code read next is the final 42
    // and not STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(thread);
    CloseHandle(go);
}

TEST(Threads, UnsupportedCreationFailsHonestly) {
    EXPECT_EQ(CreateThread(nullptr, 0, WaitThenReturn, nullptr, CREATE_SUSPENDED, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(SetThreadPriority(nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Process, RunsNativelyAndExportsIsWow64ProcessByName) {
    // The step through void (*)() keeps compilers from warning about a cast between unrelated
    // function types.
    const auto lookedUp =
        reinterpret_cast<BOOL(WINAPI*)(HANDLE, PBOOL)>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleA("kernel32"), "IsWow64Process")));
    ASSERT_NE(lookedUp, nullptr);
    // Starts as TRUE so that the FALSE expected below proves the call wrote to it.
    BOOL wow64 = TRUE;
    EXPECT_TRUE(lookedUp(GetCurrentProcess(), &wow64));
    EXPECT_FALSE(wow64);
    EXPECT_EQ(GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "CreateFileW"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleA("user32"), nullptr);
}

}  // namespace
