// Device I/O of the USB manager: opening and closing a slot, the continuous
// bulk-in read, bulk-out writes, interrupt data and system sleep.
#include <wx/log.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "compat/usb_driver_contract.h"
#include "compat/windows.h"
#include "usb/device_driver_list.h"
#include "usb/usb_device_slot.h"
#include "usb/usb_exception.h"
#include "usb/usb_man.h"
#include "usb/usb_trace.h"

namespace Torvin::USB {

namespace {

constexpr UINT kRearmMessage = WM_USER + 1;
constexpr UINT kStartQueuedWriteMessage = WM_USER + 2;
constexpr int kMaxDrainRequests = 1024;
constexpr DWORD kStartSettleMs = 50;
constexpr int kLastTransferId = 0x7FFFFFFE;
// Closing waits this long for the completion thread to pass the slot's last
// completions.
constexpr auto kFlushDeadline = std::chrono::milliseconds(1000);
// A write waits on the GUI thread at most this long behind the previous one;
// after it, the write is queued and started once that one completes (see
// WriteAsync). With the
// control-transfer timeout of identification it stays under a second, so no
// instrument can hold the window long enough for the desktop to grey it.
constexpr auto kWriteWaitBudget = std::chrono::milliseconds(250);

using Clock = std::chrono::steady_clock;

DWORD MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
}

std::mutex transferIdLock;  // lock rank 70 (driver/lock_ranks.h)
int nextTransferId = 0;

[[noreturn]] void Throw(std::int32_t code, DWORD detail) {
    throw XUSBException(USBResult{code, detail});
}

[[noreturn]] void TraceAndThrow(const char* label, std::int32_t code) {
    const DWORD error = GetLastError();
    TraceSystemError(label, error);
    Throw(code, error);
}

bool RunsUnderWow64() {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    const HMODULE kernel = GetModuleHandleA("kernel32");
    const FARPROC proc = kernel != nullptr ? GetProcAddress(kernel, "IsWow64Process") : nullptr;
    if (proc == nullptr) return false;
    BOOL wow64 = FALSE;
    // Through void (*)(), the type that stands for any function.
    const auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void (*)()>(proc));
    return isWow64(GetCurrentProcess(), &wow64) && wow64;
}

// Registers or unregisters an event with the driver: the handle value, 4
// bytes, or zero-extended to 8 under WOW64.
bool EventControl(HANDLE device, DWORD code, HANDLE event) {
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<ULONG_PTR>(event) & 0xFFFFFFFF);
    std::uint8_t input[8];
    std::memcpy(input, &value, sizeof(value));  // little-endian: low half first
    DWORD returned = 0;
    return DeviceIoControl(device, code, input, RunsUnderWow64() ? 8 : 4, nullptr, 0, &returned,
                           nullptr) != FALSE;
}

}  // namespace

int CUSBMan::NextTransferId() {
    std::lock_guard lock(transferIdLock);
    const int id = nextTransferId;
    // Ids stay non-negative: after the last one the counter starts over.
    nextTransferId = id >= kLastTransferId ? 0 : id + 1;
    return id;
}

void CUSBMan::SetNextTransferId(int next) {
    std::lock_guard lock(transferIdLock);
    nextTransferId = std::clamp(next, 0, kLastTransferId);
}

CUSBDeviceSlot& CUSBMan::OpenSlotAt(std::int8_t slot, std::int32_t failureCode) const {
    CUSBDeviceSlot* s = SlotAt(slot);
    if (s == nullptr) Throw(failureCode, ERROR_INVALID_PARAMETER);
    if (!s->open || s->handle == INVALID_HANDLE_VALUE) Throw(failureCode, ERROR_INVALID_HANDLE);
    return *s;
}

void CUSBMan::OpenPort(std::int8_t slot, IStreamCallback* callback, bool startReading) {
    CUSBDeviceSlot* s = SlotAt(slot);
    if (s == nullptr) Throw(kUsbOpenFailed, ERROR_INVALID_PARAMETER);
    // The slot's device is held already, by this program.
    if (s->open) Throw(kUsbAlreadyOpened, 0);

    s->callback = callback;
    s->handle = CreateFileA(s->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (s->handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        TraceSystemError("CreateFile", error);
        if (error == ERROR_ACCESS_DENIED) Throw(kUsbAlreadyOpened, 0);
        Throw(kUsbOpenFailed, error);
    }

    // Failures before the slot is marked open close the handle again.
    auto abandon = [s](const char* label, std::int32_t code, DWORD error) {
        if (label != nullptr) TraceSystemError(label, error);
        CloseHandle(s->handle);
        s->handle = INVALID_HANDLE_VALUE;
        Throw(code, error);
    };
    if (s->hasEventChannel) {
        std::array<std::uint8_t, 16> stale{};
        for (int i = 0; i < kMaxDrainRequests; ++i) {
            DWORD returned = 0;
            if (!DeviceIoControl(s->handle, IOCTL_GET_EVENT_DATA, nullptr, 0, stale.data(),
                                 stale.size(), &returned, nullptr)) {
                abandon("DeviceIoControl", kUsbInterruptReadFailed, GetLastError());
            }
            if (returned == 0) break;
        }
        USBResult registration;
        RegisterEvent(slot, SlotEvent(slot), registration);
        if (registration.code != kUsbSuccess) {
            abandon(nullptr, registration.code, registration.detail);
        }
    }

    s->open = true;
    s->closing = false;
    s->writePending = false;
    s->readPending = false;

    // Bound even without reading, so that writes complete through the port.
    if (CreateIoCompletionPort(s->handle, completionPort_, static_cast<ULONG_PTR>(slot), 0) ==
        nullptr) {
        const DWORD error = GetLastError();
        TraceSystemError("OpenPort: CreateIoCompletionPort", error);
        USBResult ignored;
        CloseSlotIo(*s, ignored);
        Throw(kUsbCompletionPortFailed, error);
    }
    // Interrupt data queued while the port was being opened.
    if (s->hasEventChannel) SetEvent(SlotEvent(slot));

    if (startReading) {
        s->readBuffer = std::make_unique<std::uint8_t[]>(kReadBufferSize);
        s->starting = true;
        try {
            ReadAsync(slot, s->readBuffer.get(), kReadBufferSize);
        } catch (const XUSBException&) {
            s->starting = false;
            USBResult ignored;
            CloseSlotIo(*s, ignored);
            throw;
        }
        // An immediate failure of the first read is re-armed, not final.
        Sleep(kStartSettleMs);
        s->starting = false;
    }
}

void CUSBMan::ClosePort(std::int8_t slot) {
    CUSBDeviceSlot* s = SlotAt(slot);
    if (s == nullptr || !s->open || s->handle == INVALID_HANDLE_VALUE) return;
    USBResult unregistration{kUsbSuccess, 0};
    CloseSlotIo(*s, unregistration);
    if (unregistration.code != kUsbSuccess) {
        knownDevices_->Remove(s->path);
        ResetSlot(*s);
        throw XUSBException(unregistration);
    }
}

void CUSBMan::CloseSlotIo(CUSBDeviceSlot& s, USBResult& unregistration) {
    s.closing = true;
    {
        // Queued writes start on this thread: one left for it is dropped
        // here, before the cancel, and never goes out.
        std::lock_guard lock(s.writeQueueLock);
        s.queuedWrite.reset();
        if (std::exchange(s.queuedWriteDue, false)) s.writePending = false;
    }
    // Unregistered first: the cancel then leaves the driver's interrupt pipe
    // stopped, and the close has nothing more to cancel.
    if (s.hasEventChannel) UnregisterEvent(s.index, SlotEvent(s.index), unregistration);
    if ((s.readPending || s.writePending) && !CancelIo(s.handle)) TraceLastError("CancelIo");
    // The listener thread may be delivering interrupt data of this slot.
    while (s.inDriverEvent) Sleep(1);
    // Every packet of the cancelled transfers is queued before the flush
    // packet; once the completion thread has reached it, no completion of
    // this slot runs any more and the read buffer is free.
    s.flushOverlapped = OVERLAPPED{};
    const unsigned flush = ++s.flushesPosted;
    bool flushed = false;
    if (PostQueuedCompletionStatus(completionPort_, 0, static_cast<ULONG_PTR>(s.index),
                                   &s.flushOverlapped)) {
        const auto deadline = Clock::now() + kFlushDeadline;
        while (!(flushed = s.flushesSeen >= flush) && Clock::now() < deadline) {
            WaitForSingleObject(s.flushed, MillisecondsLeft(deadline));
        }
        if (!flushed) {
            wxLogTrace("usb",
                       "ClosePort: the completion thread has not passed the slot's last "
                       "completions after %d ms; closing without it",
                       static_cast<int>(kFlushDeadline.count()));
        }
    } else {
        TraceLastError("ClosePort: PostQueuedCompletionStatus");
    }
    // A completion still to come may use the read buffer: it is kept then.
    if (flushed) {
        s.readBuffer.reset();
    } else if (s.readBuffer) {
        abandonedBuffers_.push_back(std::move(s.readBuffer));
    }
    if (!CloseHandle(s.handle)) TraceLastError("CloseHandle");
    s.handle = INVALID_HANDLE_VALUE;
    s.open = false;
    s.starting = false;
    s.readPending = false;
    s.writePending = false;
    s.suspended = false;
}

void CUSBMan::ReadAsync(std::int8_t slot, std::uint8_t* buffer, int size) {
    CUSBDeviceSlot& s = OpenSlotAt(slot, kUsbReadFailed);
    if (s.readPending.exchange(true)) Throw(kUsbReadPending, 0);
    s.readOverlapped = OVERLAPPED{};
    if (ReadFile(s.handle, buffer, static_cast<DWORD>(size), nullptr, &s.readOverlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
        return;
    }
    s.readPending = false;
    TraceAndThrow("ReadAsync: ReadFile", kUsbReadFailed);
}

bool CUSBMan::WaitForPreviousWrite(CUSBDeviceSlot& s) {
    // Ends when the previous write has completed, when the slot closes, or
    // after the budget.
    // The completion wakes it at once; at the latest after 1 ms it looks at
    // the slot again.
    const auto deadline = Clock::now() + kWriteWaitBudget;
    for (;;) {
        if (s.closing || !s.open) Throw(kUsbWriteFailed, ERROR_OPERATION_ABORTED);
        // A queued write whose turn has come goes first, from here.
        StartQueuedWrite(s);
        {
            std::lock_guard lock(s.writeQueueLock);
            if (!s.writePending) return true;
        }
        if (Clock::now() >= deadline) return false;
        WaitForSingleObject(s.writeDone, 1);
    }
}

bool CUSBMan::StartWrite(CUSBDeviceSlot& s, const std::uint8_t* data, int length, int tag, int id) {
    s.writeTag = tag;
    s.writeId = id;
    s.writeOverlapped = OVERLAPPED{};
    return WriteFile(s.handle, data, static_cast<DWORD>(length), nullptr, &s.writeOverlapped) ||
           GetLastError() == ERROR_IO_PENDING;
}

int CUSBMan::WriteAsync(std::int8_t slot, const std::uint8_t* data, int length, int tag) {
    CUSBDeviceSlot& s = OpenSlotAt(slot, kUsbWriteFailed);
    // A write that waits behind the previous one longer than the budget
    // allows is handed to the completion thread, which starts it once that
    // one has completed: the wire order and the one write in flight stay,
    // and its completion comes back as an event like any other. A third
    // write finds no room: the caller's buffers are those of the two.
    WaitForPreviousWrite(s);
    const int id = NextTransferId();
    enum class Taken { Start, Queued, NoRoom } taken = Taken::Start;
    {
        std::lock_guard lock(s.writeQueueLock);
        if (!s.writePending) {
            s.writePending = true;
        } else if (s.queuedWrite) {
            taken = Taken::NoRoom;
        } else {
            s.queuedWrite = CUSBDeviceSlot::QueuedWrite{data, length, tag, id};
            taken = Taken::Queued;
        }
    }
    if (taken == Taken::NoRoom) {
        TraceSystemError("WriteAsync: a write waits behind the pending one already",
                         ERROR_SEM_TIMEOUT);
        Throw(kUsbWriteFailed, ERROR_SEM_TIMEOUT);
    }
    if (taken == Taken::Queued) {
        wxLogTrace("usb", "WriteAsync: slot %d: write %d queued behind the pending one", s.index,
                   id);
        return id;
    }
    if (StartWrite(s, data, length, tag, id)) return id;
    s.writePending = false;
    TraceAndThrow("WriteAsync: WriteFile", kUsbWriteFailed);
}

int CUSBMan::WriteSync(std::int8_t slot, const std::uint8_t* data, int length) {
    CUSBDeviceSlot& s = OpenSlotAt(slot, kUsbWriteFailed);
    if (!WaitForPreviousWrite(s)) {
        TraceSystemError("WriteSync: the previous write has not completed", ERROR_SEM_TIMEOUT);
        Throw(kUsbWriteFailed, ERROR_SEM_TIMEOUT);
    }
    // Pending until the completion thread has seen this write's packet, so
    // that the next write does not take the OVERLAPPED before that.
    s.writePending = true;
    s.writeTag = 0;
    s.writeOverlapped = OVERLAPPED{};
    DWORD written = 0;
    if (WriteFile(s.handle, data, static_cast<DWORD>(length), &written, &s.writeOverlapped)) {
        return static_cast<int>(written);
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        s.writePending = false;
        TraceAndThrow("WriteSync: WriteFile", kUsbWriteFailed);
    }
    if (!GetOverlappedResult(s.handle, &s.writeOverlapped, &written, TRUE)) {
        TraceAndThrow("WriteSync: GetOverlappedResult", kUsbWriteFailed);
    }
    return static_cast<int>(written);
}

void CUSBMan::OnCompletion(std::int8_t slot, OVERLAPPED* overlapped) {
    CUSBDeviceSlot* s = SlotAt(slot);
    if (s == nullptr) {
        wxLogTrace("usb", "Completion for unknown slot %d", slot);
        return;
    }
    if (overlapped == &s->flushOverlapped) {
        ++s->flushesSeen;
        SetEvent(s->flushed);
    } else if (overlapped == &s->readOverlapped) {
        OnReadCompletion(*s);
    } else if (overlapped == &s->writeOverlapped) {
        OnWriteCompletion(*s);
    } else if (s->callback != nullptr) {
        s->callback->OnError(USBResult{kUsbNoMatchingOverlapped, 0});
    }
}

void CUSBMan::OnReadCompletion(CUSBDeviceSlot& s) {
    // readPending stays set while this thread still uses the OVERLAPPED and
    // the read buffer, so that no new read takes them over meanwhile.
    DWORD bytes = 0;
    USBResult result{kUsbSuccess, 0};
    if (!GetOverlappedResult(s.handle, &s.readOverlapped, &bytes, TRUE)) {
        const DWORD error = GetLastError();
        TraceSystemError("GetOverlappedResult: ReadAsync", error);
        result = {s.starting ? kUsbSuccess : (s.suspended ? kUsbNotSet : kUsbReadFailed), error};
    }
    if (s.closing || s.suspended) {
        s.readPending = false;
        // A resume that came in between found the read still pending and left
        // the re-arm to this thread.
        if (!s.closing && !s.suspended) PostRearm(s);
        return;
    }
    bytes = std::min<DWORD>(bytes, kReadBufferSize);
    if (s.callback != nullptr && bytes > 0) {
        s.callback->OnReadComplete(result, s.readBuffer.get(), static_cast<int>(bytes));
    }
    s.readPending = false;
    if (result.code == kUsbSuccess) PostRearm(s);
}

void CUSBMan::PostRearm(CUSBDeviceSlot& s) {
    if (!PostMessageA(GetEventWindow(), kRearmMessage, static_cast<WPARAM>(s.index), 0)) {
        const DWORD error = GetLastError();
        TraceSystemError("PostMessage", error);
        if (s.callback != nullptr) s.callback->OnError(USBResult{kUsbPostMessageFailed, error});
    }
}

void CUSBMan::OnWriteCompletion(CUSBDeviceSlot& s) {
    DWORD bytes = 0;
    USBResult result{kUsbSuccess, 0};
    if (!GetOverlappedResult(s.handle, &s.writeOverlapped, &bytes, TRUE)) {
        const DWORD error = GetLastError();
        TraceSystemError("GetOverlappedResult: WriteAsync", error);
        result = {kUsbWriteFailed, error};
    }
    if (s.callback != nullptr && !s.closing) {
        s.callback->OnWriteComplete(result, static_cast<int>(bytes), s.writeTag, s.writeId);
    }
    // The queued write, if any, is started on the GUI thread, where the port
    // also closes: it cannot start once the close has begun. It keeps the
    // write pending until then, so that no other write passes it.
    bool handOver = false;
    {
        std::lock_guard lock(s.writeQueueLock);
        if (s.closing) s.queuedWrite.reset();
        handOver = s.queuedWrite.has_value();
        s.queuedWriteDue = handOver;
        if (!handOver) s.writePending = false;
    }
    if (handOver && !PostMessageA(GetEventWindow(), kStartQueuedWriteMessage,
                                  static_cast<WPARAM>(s.index), 0)) {
        const DWORD error = GetLastError();
        TraceSystemError("PostMessage", error);
        std::optional<CUSBDeviceSlot::QueuedWrite> dropped;
        {
            std::lock_guard lock(s.writeQueueLock);
            dropped = std::exchange(s.queuedWrite, std::nullopt);
            if (std::exchange(s.queuedWriteDue, false)) s.writePending = false;
        }
        if (dropped && s.callback != nullptr && !s.closing) {
            s.callback->OnWriteComplete(USBResult{kUsbPostMessageFailed, error}, 0, dropped->tag,
                                        dropped->id);
        }
    }
    SetEvent(s.writeDone);
}

void CUSBMan::OnStartQueuedWrite(std::int8_t slot) {
    CUSBDeviceSlot* s = SlotAt(slot);
    if (s != nullptr) StartQueuedWrite(*s);
}

void CUSBMan::StartQueuedWrite(CUSBDeviceSlot& s) {
    std::optional<CUSBDeviceSlot::QueuedWrite> next;
    {
        std::lock_guard lock(s.writeQueueLock);
        if (!std::exchange(s.queuedWriteDue, false)) return;
        next = std::exchange(s.queuedWrite, std::nullopt);
        if (s.closing || !s.open) next.reset();
        if (!next) s.writePending = false;
    }
    if (next && !StartWrite(s, next->data, next->length, next->tag, next->id)) {
        const DWORD error = GetLastError();
        TraceSystemError("WriteAsync: WriteFile", error);
        s.writePending = false;
        if (s.callback != nullptr && !s.closing) {
            s.callback->OnWriteComplete(USBResult{kUsbWriteFailed, error}, 0, next->tag, next->id);
        }
    }
    SetEvent(s.writeDone);
}

void CUSBMan::OnRearmRead(std::int8_t slot) {
    CUSBDeviceSlot* s = SlotAt(slot);
    if (s == nullptr || s->closing || !IsPortOpen(slot)) return;
    RearmRead(*s);
}

void CUSBMan::RearmRead(CUSBDeviceSlot& s) {
    // A read already under way (a late message after a reopen) needs nothing.
    if (s.readPending) return;
    try {
        ReadAsync(s.index, s.readBuffer.get(), kReadBufferSize);
    } catch (const XUSBException& e) {
        // A device that has just left the bus refuses the read. A read that
        // was pending when it left ends without a word (no data), and its
        // removal reaches the stream through the rescan either way: the
        // moment of the re-arm must not turn the same departure into a read
        // error.
        if (e.GetResult().detail == ERROR_DEVICE_NOT_CONNECTED) return;
        if (s.callback != nullptr) s.callback->OnError(e.GetResult());
    }
}

void CUSBMan::OnDriverEvent(std::int8_t slot) {
    CUSBDeviceSlot* s = SlotAt(slot);
    if (s == nullptr) return;
    s->inDriverEvent = true;
    if (s->open && !s->closing && s->hasEventChannel && s->callback != nullptr) {
        std::array<std::uint8_t, 16> packet{};
        while (!s->closing) {
            packet.fill(0);
            DWORD returned = 0;
            if (!DeviceIoControl(s->handle, IOCTL_GET_EVENT_DATA, nullptr, 0, packet.data(),
                                 packet.size(), &returned, nullptr)) {
                const DWORD error = GetLastError();
                s->callback->OnInterruptData(USBResult{kUsbInterruptReadFailed, error}, nullptr, 0);
                break;
            }
            if (returned == 0) break;
            s->callback->OnInterruptData(USBResult{kUsbSuccess, 0}, packet.data(),
                                         static_cast<int>(packet.size()));
        }
    }
    s->inDriverEvent = false;
}

void CUSBMan::OnPowerEvent(WPARAM event) {
    for (int i = 0; i < slotCount_; ++i) {
        CUSBDeviceSlot& s = slots_[i];
        if (!IsPortOpen(s.index)) continue;
        if (event == PBT_APMSUSPEND) {
            s.suspended = true;
        } else if (event == PBT_APMRESUMEAUTOMATIC && s.suspended) {
            s.suspended = false;
            if (!s.closing && s.readBuffer) RearmRead(s);
        }
    }
}

void CUSBMan::RegisterEvent(std::int8_t slot, HANDLE event, USBResult& result) {
    const CUSBDeviceSlot* s = SlotAt(slot);
    if (EventControl(s != nullptr ? s->handle : INVALID_HANDLE_VALUE, IOCTL_REGISTER_EVENT,
                     event)) {
        result = {kUsbSuccess, 0};
        return;
    }
    const DWORD error = GetLastError();
    TraceSystemError("  RegisterEvent::DeviceIoControl", error);
    result = {kUsbRegisterEventFailed, error};
}

void CUSBMan::UnregisterEvent(std::int8_t slot, HANDLE event, USBResult& result) {
    const CUSBDeviceSlot* s = SlotAt(slot);
    if (s == nullptr || s->handle == INVALID_HANDLE_VALUE ||
        EventControl(s->handle, IOCTL_UNREGISTER_EVENT, event)) {
        result = {kUsbSuccess, 0};
        return;
    }
    const DWORD error = GetLastError();
    TraceSystemError("UnregisterEvent::DeviceIoControl", error);
    result = {kUsbUnregisterEventFailed, error};
}

}  // namespace Torvin::USB
