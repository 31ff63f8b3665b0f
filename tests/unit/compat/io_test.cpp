/*
 * Drives the overlapped file calls and completion ports against a fake device whose transfers stay
 * pending until a test finishes or cancels them. The fixture opens "dev" through the fake provider
 * and binds the handle to a port with key 7. Reads and writes leave their completion callback in
 * the fake; FinishOldest or CancelAll runs it later, at times from another thread. The outcome
 * then comes back through the port, the event or GetOverlappedResult.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "compat/device_provider.h"
#include "compat/windows.h"

namespace {

using tamby::compat::DeviceFile;
using tamby::compat::DeviceProvider;
using tamby::compat::TransferDone;

// A device whose transfers stay pending until the test finishes them.
class FakeFile : public DeviceFile {
public:
    DWORD StartRead(void* buffer, DWORD size, TransferDone done) override {
        std::lock_guard lock(mutex);
        // The rising map key keeps transfers in start order, so begin() is the oldest one.
        pending.emplace(next++, Pending{static_cast<char*>(buffer), size, std::move(done)});
        // Success here means only that the transfer has started; its outcome arrives later through
        // done.
        return ERROR_SUCCESS;
    }
    DWORD StartWrite(const void*, DWORD size, TransferDone done) override {
        std::lock_guard lock(mutex);
        // The null buffer marks a write, so FinishOldest has nothing to fill.
        pending.emplace(next++, Pending{nullptr, size, std::move(done)});
        return ERROR_SUCCESS;
    }
    DWORD Control(DWORD code, const void*, DWORD, void* out, DWORD outSize,
                  DWORD& returned) override {
        if (code != 7) return ERROR_INVALID_FUNCTION;
        std::memset(out, 0xAB, outSize);
        returned = outSize;
        return ERROR_SUCCESS;
    }
    // Finishes the oldest pending transfer, filling a read with `fill`.
    bool FinishOldest(DWORD error, char fill) {
        Pending p;
        {
            // The entry leaves the map under the lock and is finished after the lock is released.
            // Only the thread that removed it calls done, so a finish racing a cancel reports the
            // transfer once. A callback that starts another transfer would deadlock if the mutex
            // were still held.
            std::lock_guard lock(mutex);
            if (pending.empty()) return false;
            p = std::move(pending.begin()->second);
            pending.erase(pending.begin());
        }
        // The data must be in place before done runs, since a waiter may read the buffer as soon
        // as the transfer counts as complete.
        if (p.buffer) std::memset(p.buffer, fill, p.size);
        p.done(error, p.size);
        return true;
    }
    void CancelAll() override {
        // Stops when nothing is pending. Going through FinishOldest makes the aborted transfers
        // complete in the order they were started.
        while (FinishOldest(ERROR_OPERATION_ABORTED, 0)) {
        }
    }
    void Close() override { closed = true; }

    struct Pending {
        char* buffer = nullptr;
        DWORD size = 0;
        TransferDone done;
    };
    // Guards pending and next, which the test thread and a device thread both reach.
    std::mutex mutex;
    std::map<int, Pending> pending;
    int next = 0;
    bool closed = false;
};

class FakeProvider : public DeviceProvider {
public:
    std::vector<std::string> ListInterfaces(const GUID&) override { return {}; }
    DWORD Open(const std::string& path, DWORD, std::shared_ptr<DeviceFile>& opened) override {
        if (path != "dev") return ERROR_FILE_NOT_FOUND;
        opened = file;
        return ERROR_SUCCESS;
    }
    // Each successful Open hands out this same file, so several handles share its pending
    // transfers and its closed flag.
    std::shared_ptr<FakeFile> file = std::make_shared<FakeFile>();
};

class DeviceIo : public ::testing::Test {
protected:
    void SetUp() override {
        // The provider has to be installed before CreateFileA, which finds "dev" through it.
        tamby::compat::SetDeviceProvider(provider);
        handle = CreateFileA("dev", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        // The first call, given no file, makes a new port; the second ties the file to that port
        // and returns the same port handle.
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        ASSERT_EQ(CreateIoCompletionPort(handle, port, 7, 0), port);
    }
    void TearDown() override {
        CloseHandle(handle);
        CloseHandle(port);
        // Removes the provider so that later tests start without one.
        tamby::compat::SetDeviceProvider(nullptr);
    }
    FakeFile& File() { return *provider->file; }

    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    HANDLE handle = nullptr;
    HANDLE port = nullptr;
};

TEST_F(DeviceIo, CompletionPacketCarriesKeyOverlappedAndOutcome) {
    char buffer[8] = {};
    OVERLAPPED read{};
    EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, nullptr, &read));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(HasOverlappedIoCompleted(&read));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(handle, &read, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

    // The packet is queued, so the test passes whether the device finishes before or after the
    // wait below begins.
    std::thread device([&] { File().FinishOldest(ERROR_SUCCESS, 'x'); });
    ULONG_PTR key = 0;
    LPOVERLAPPED done = nullptr;
    EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE));
    device.join();
    EXPECT_EQ(key, 7u);
    EXPECT_EQ(done, &read);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(buffer[7], 'x');
    EXPECT_TRUE(GetOverlappedResult(handle, &read, &bytes, TRUE));

    // A failed transfer: FALSE with the OVERLAPPED and its error.
    OVERLAPPED write{};
    EXPECT_FALSE(WriteFile(handle, buffer, 3, nullptr, &write));
    File().FinishOldest(ERROR_GEN_FAILURE, 0);
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(done, &write);
    EXPECT_FALSE(GetOverlappedResult(handle, &write, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);

    // No packet: FALSE without an OVERLAPPED.
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(done, nullptr);
}

TEST_F(DeviceIo, GetOverlappedResultWaitsForATransferWithoutEvent) {
    char buffer[4];
    OVERLAPPED read{};
    ReadFile(handle, buffer, sizeof buffer, nullptr, &read);
    std::thread device([&] {
        // Gives the main thread time to enter its wait, though finishing earlier would also pass.
        Sleep(20);
        File().FinishOldest(ERROR_SUCCESS, 'y');
    });
    DWORD bytes = 0;
    EXPECT_TRUE(GetOverlappedResult(handle, &read, &bytes, TRUE));
    EXPECT_EQ(bytes, 4u);
    device.join();
}

TEST_F(DeviceIo, TransferWithEventSetsIt) {
    char buffer[4];
    OVERLAPPED read{};
    // The event is manual-reset and starts out signalled, so the timeout below can only come from
    // the read having reset it.
    read.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ReadFile(handle, buffer, sizeof buffer, nullptr, &read);
    EXPECT_EQ(WaitForSingleObject(read.hEvent, 0), WAIT_TIMEOUT);  // reset at the start
    File().FinishOldest(ERROR_SUCCESS, 0);
    EXPECT_EQ(WaitForSingleObject(read.hEvent, 0), WAIT_OBJECT_0);
    CloseHandle(read.hEvent);
}

TEST_F(DeviceIo, CancelIoFinishesPendingTransfersAsAborted) {
    char buffer[4];
    OVERLAPPED read{}, write{};
    ReadFile(handle, buffer, sizeof buffer, nullptr, &read);
    WriteFile(handle, buffer, sizeof buffer, nullptr, &write);
    EXPECT_TRUE(CancelIo(handle));
    // CancelIo has finished both transfers by the time it returns, so a wait of 0 finds their
    // packets, read first.
    for (LPOVERLAPPED expected : {&read, &write}) {
        DWORD bytes;
        ULONG_PTR key;
        LPOVERLAPPED done;
        EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        EXPECT_EQ(done, expected);
    }
}

TEST_F(DeviceIo, CompletionRacingCancellationGivesOnePacketPerTransfer) {
    char buffer[4];
    for (int round = 0; round < 200; ++round) {
        OVERLAPPED read{};
        ReadFile(handle, buffer, sizeof buffer, nullptr, &read);
        // If the cancellation takes the transfer first, FinishOldest finds nothing and returns
        // false.
        std::thread device([&] { File().FinishOldest(ERROR_SUCCESS, 'z'); });
        CancelIo(handle);
        device.join();
        DWORD bytes;
        ULONG_PTR key;
        LPOVERLAPPED done;
        // Both racers are done by now, so the packet must already be queued, whichever of them
        // won. The second poll below shows that the loser added none.
        const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &done, 0);
        EXPECT_EQ(done, &read);
        if (!ok) {
            EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
        }
        EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 0));
    }
}

TEST_F(DeviceIo, ClosingThePortReleasesItsWaiter) {
    std::thread closer([&] {
        Sleep(20);
        CloseHandle(port);
    });
    DWORD bytes;
    ULONG_PTR key;
    LPOVERLAPPED done;
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, INFINITE));
    EXPECT_EQ(GetLastError(), ERROR_ABANDONED_WAIT_0);
    closer.join();
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);  // for TearDown
}

TEST_F(DeviceIo, ClosingTheFileCancelsAndCloses) {
    char buffer[4];
    OVERLAPPED read{};
    ReadFile(handle, buffer, sizeof buffer, nullptr, &read);
    // The read is complete once this returns, so its OVERLAPPED and buffer may go out of scope.
    ASSERT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(File().closed);
    EXPECT_TRUE(HasOverlappedIoCompleted(&read));
    // Gives TearDown an open handle to close again.
    handle = CreateFileA("dev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(DeviceIo, BadRequestsFailWithTheirError) {
    char buffer[4];
    OVERLAPPED overlapped{};
    const HANDLE notOpen = reinterpret_cast<HANDLE>(std::uintptr_t{0x40000});
    EXPECT_FALSE(ReadFile(notOpen, buffer, 4, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A handle opened with FILE_FLAG_OVERLAPPED needs an OVERLAPPED for its reads.
    EXPECT_FALSE(ReadFile(handle, buffer, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(DeviceIoControl(handle, 99, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(CancelIo(notOpen));
    EXPECT_EQ(CreateIoCompletionPort(handle, port, 1, 0), nullptr);  // bound already
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateFileA("other", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // The fake itself accepts writes and ignores the access mode, so the refusal has to come from
    // the rights stored with the handle.
    HANDLE readOnly = CreateFileA("dev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(readOnly, buffer, 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(readOnly);
}

TEST_F(DeviceIo, ControlRequestsAnswerAtOnce) {
    unsigned char out[3] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(handle, 7, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out[2], 0xAB);
}

// Uses no fixture, so no provider is installed here.
TEST(DeviceFiles, NothingOpensWithoutAProvider) {
    EXPECT_EQ(CreateFileA("dev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
