/*
 * Checks handles, events and waits of the compat layer through the Win32 calls themselves. Each
 * test creates its own events, signals them from the test thread or helper threads, and judges the
 * outcome by the wait's return value, or by GetLastError straight after a failure. Helper threads
 * are joined before the handles they wait on are closed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "compat/windows.h"

namespace {

TEST(HandleTable, ValuesAreSmallMultiplesOfFourAndReused) {
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto value = reinterpret_cast<std::uintptr_t>(a);
    EXPECT_EQ(value % 4, 0u);
    EXPECT_LT(value, std::uintptr_t{1} << 32);
    EXPECT_NE(a, b);
    // The second close must come before the next create: c takes over the freed value, so closing
    // a after that would hit c's event.
    ASSERT_TRUE(CloseHandle(a));
    EXPECT_FALSE(CloseHandle(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE c = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(c, a);
    EXPECT_FALSE(SetEvent(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(b);
    CloseHandle(c);
}

TEST(Events, ManualResetReleasesEveryWaiterUntilReset) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) ++woken;
        });
    }
    // A thread that reaches its wait only after this call still passes, because a manual-reset
    // event stays set; the joins need no start-up handshake.
    SetEvent(event);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ResetEvent(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Events, AutoResetEventReleasesExactlyOneWaiterPerSet) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            // stop sits at index 0 and event at index 1, so WAIT_OBJECT_0 + 1 means event was
            // consumed and any other result ends the loop.
            const HANDLE both[] = {stop, event};
            while (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) ++woken;
        });
    }
    for (int round = 1; round <= 50; ++round) {
        // An auto-reset event holds one signal at most. Setting it again before a waiter took the
        // last one would lose a wake, and woken would never reach 50; hence the wait for woken
        // after each set.
        SetEvent(event);
        while (woken < round) std::this_thread::yield();
    }
    SetEvent(stop);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 50);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // consumed, not left set
    CloseHandle(event);
    CloseHandle(stop);
}

TEST(Events, WaitAnyReportsTheLowestSignalledIndexAmongMany) {
    std::vector<HANDLE> events(MAXIMUM_WAIT_OBJECTS);
    for (auto& e : events) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (DWORD target : {63u, 0u, 17u, 40u}) {
        // The setter races with the wait, so the event may be set before or during it. The wait
        // consumes the signal, which leaves all events clear for the next target.
        std::thread setter([&] { SetEvent(events[target]); });
        EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, INFINITE),
                  WAIT_OBJECT_0 + target);
        setter.join();
    }
    SetEvent(events[9]);
    SetEvent(events[5]);
    // With 9 and 5 both set, the first wait takes 5 and must leave 9 alone for the second; the
    // third finds none left.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 0), 5u);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 0), 9u);
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events.data(), FALSE, 10), WAIT_TIMEOUT);
    for (auto& e : events) CloseHandle(e);
}

TEST(Events, BadWaitsFailWithTheirError) {
    // Created already set, so a wait with acceptable arguments would succeed at once and
    // WAIT_FAILED can only come from the arguments.
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
    std::fill(std::begin(many), std::end(many), event);
    const HANDLE notOpen = reinterpret_cast<HANDLE>(std::uintptr_t{0x40000});
    const HANDLE withBad[] = {event, notOpen};
    struct Case {
        DWORD count;
        const HANDLE* handles;
        BOOL all;
        DWORD error;
    } cases[] = {
        {0, many, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
        {2, many, TRUE, ERROR_NOT_SUPPORTED},
        {2, withBad, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(event);
}

}  // namespace
