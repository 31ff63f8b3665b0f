#include <windows.h>

#include <gtest/gtest.h>

#include "app/power_guard.h"

// The guard's hidden window answers the system's question whether the session
// may end: no while an update holds it, yes otherwise. The system keeps the
// machine awake for the thread while held.

namespace {

HWND GuardWindow() { return FindWindowW(L"TambyUpdatePowerGuard", nullptr); }

BOOL MayEndSession(HWND window) {
    return static_cast<BOOL>(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP));
}

// The thread's execution state, read by setting it again to itself.
EXECUTION_STATE ExecutionState() {
    const EXECUTION_STATE state = SetThreadExecutionState(ES_CONTINUOUS);
    SetThreadExecutionState(state);
    return state;
}

TEST(WindowsPowerGuard, RefusesTheEndOfTheSessionAndKeepsTheSystemAwakeOnlyWhileHeld) {
    auto guard = CreatePowerGuard();
    HWND window = GuardWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(MayEndSession(window));

    guard->Hold(true);
    EXPECT_FALSE(MayEndSession(window));
    EXPECT_TRUE(ExecutionState() & ES_SYSTEM_REQUIRED);

    guard->Hold(false);
    EXPECT_TRUE(MayEndSession(window));
    EXPECT_FALSE(ExecutionState() & ES_SYSTEM_REQUIRED);

    guard->Hold(true);
    guard.reset();  // a guard going away lets everything go with it
    EXPECT_EQ(GuardWindow(), nullptr);
    EXPECT_FALSE(ExecutionState() & ES_SYSTEM_REQUIRED);
}

}  // namespace
