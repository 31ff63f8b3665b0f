/*
 * Tracks USB device interfaces in a fixed array of slots and tells a listener when one arrives or
 * leaves. A hidden window receives device change messages and restarts a one-shot timer; when it
 * fires, a rescan compares the interfaces present with the known ones, releases the slots of
 * missing ones and identifies the new ones. One worker thread waits on per-slot driver events,
 * another takes finished transfers off an I/O completion port, and both find the manager through
 * process-wide state. Shutdown closes the ports while the threads still run, then ends the
 * threads, and frees the slots last.
 */
#include "usb/usb_man.h"

#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "compat/usb_driver_contract.h"
#include "compat/windows.h"
#include "usb/device_driver_list.h"
#include "usb/device_queries.h"
#include "usb/product_table.h"
#include "usb/usb_device_slot.h"
#include "usb/usb_exception.h"
#include "usb/usb_trace.h"

namespace Torvin::USB {

namespace {

constexpr const char* kWindowClass = "USBEventWindow";
constexpr UINT kRearmMessage = WM_USER + 1;
constexpr UINT kStartQueuedWriteMessage = WM_USER + 2;
// Completion key of the packet that ends the I/O completion thread.
constexpr ULONG_PTR kStopKey = ~ULONG_PTR{0};

// Process-wide state, reached by the window procedure and the worker threads.
struct ProcessState {
    std::atomic<CUSBMan*> manager{nullptr};
    HANDLE stopEvent = nullptr;
    // Entry i belongs to slot i. The vector is filled before the listener thread starts and
    // cleared after it has ended, so the thread can copy it without a lock.
    std::vector<HANDLE> slotEvents;
    HANDLE listenerThread = nullptr;
    HANDLE completionThread = nullptr;
    HWND window = nullptr;
};
ProcessState state;

// The GUI thread gives all of one interface's identification at most this
// long. A request may take the driver's control timeout (500 ms): one is
// started only while it still fits.
constexpr auto kIdentificationBudget = std::chrono::milliseconds(1000);
constexpr auto kLongestRequest = std::chrono::milliseconds(500);

// Identification asks one request after the other on the GUI thread. A
// request the device refuses at once leaves its field and the next one is
// asked; once one has timed out or found the device gone, or the device
// answers so slowly that the next request might not end within the budget,
// the rest are not asked (their fields keep their values), so that a silent
// or slow device holds the thread for one timeout, not for one per request.
class Identification {
public:
    // Whether the next request is asked.
    bool Reachable() const { return cutShort_ == ERROR_SUCCESS; }
    // Runs one request; its outcome.
    template <class Request>
    bool Ask(Request&& request) {
        if (!Reachable()) return false;
        if (std::chrono::steady_clock::now() > lastStart_) {
            TraceSystemError(
                "QueryDeviceCapabilities: the device answers too slowly: the remaining "
                "requests are skipped",
                ERROR_SEM_TIMEOUT);
            cutShort_ = ERROR_SEM_TIMEOUT;
            return false;
        }
        // Should a request fail without setting an error, a leftover timeout from an earlier call
        // would be taken for its own and end the identification. Clearing the old error prevents
        // that.
        SetLastError(ERROR_SUCCESS);
        if (request()) return true;
        // Read at once, since the tracing below could change it. Just these two errors stop the
        // later requests; after another failure Reachable() stays true.
        const DWORD error = GetLastError();
        if (error == ERROR_SEM_TIMEOUT || error == ERROR_DEVICE_NOT_CONNECTED) {
            TraceSystemError("QueryDeviceCapabilities: the remaining requests are skipped", error);
            cutShort_ = error;
        }
        return false;
    }
    // ERROR_SUCCESS, or the error that ended the identification.
    DWORD CutShort() const { return cutShort_; }

private:
    DWORD cutShort_ = ERROR_SUCCESS;
    // With a budget of 1000 ms and 500 ms per request, the last start is 500 ms after the object
    // is made: a request at 480 ms is still asked and may end at 980 ms, one at 510 ms is skipped.
    const std::chrono::steady_clock::time_point lastStart_ =
        std::chrono::steady_clock::now() + kIdentificationBudget - kLongestRequest;
};

wxString Latin1(const std::string& bytes) {
    return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

// Accepts both failure values, null from CreateEvent and INVALID_HANDLE_VALUE from CreateFile. The
// caller's variable is nulled, so a second call does nothing.
void CloseIfOpen(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
}

}  // namespace

CUSBMan::CUSBMan(IFactoryCallback* listener, int slotCount)
    : listener_(listener),
      knownDevices_(std::make_unique<CUSBDeviceDriverList>()),
      slotCount_(slotCount < 1 ? 1 : (slotCount > kMaxSlots ? kMaxSlots : slotCount)) {
    wxASSERT_MSG(state.manager.load() == nullptr, "one USB manager at a time");
    // Set before Init, because the window procedure and the threads started there look the manager
    // up here; while it is null, messages get the default handling and driver events are dropped.
    state.manager = this;
    Init();
}

CUSBMan::~CUSBMan() {
    // The manager stays published until Shutdown returns: closing a slot waits for the completion
    // thread, which hands packets on only while it finds a manager.
    Shutdown();
    state.manager = nullptr;
}

void CUSBMan::Init() {
    slots_ = std::make_unique<CUSBDeviceSlot[]>(slotCount_);
    for (int i = 0; i < slotCount_; ++i) {
        slots_[i].index = static_cast<std::int8_t>(i);
        slots_[i].flushed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        slots_[i].writeDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }

    const HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = &CUSBMan::EventWindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = kWindowClass;
    if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        TraceLastError("CUSBMan::Init: RegisterClass");
    }
    // The window is not made visible. It is a plain top-level window because WM_DEVICECHANGE and
    // WM_POWERBROADCAST are broadcast, and message-only or child windows do not receive
    // broadcasts.
    state.window = CreateWindowA(kWindowClass, "NULL", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, 200, 150, nullptr, nullptr, instance, nullptr);
    if (state.window == nullptr) TraceLastError("CUSBMan::Init: CreateWindow");

    state.stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    state.slotEvents.assign(slotCount_, nullptr);
    for (auto& event : state.slotEvents) event = CreateEventA(nullptr, FALSE, FALSE, nullptr);

    if (state.listenerThread == nullptr) {
        // The slot count travels in the pointer value itself, so nothing has to outlive this call.
        // The slot events must exist by now, as the thread copies their handles once at its start.
        state.listenerThread =
            CreateThread(nullptr, 0, &CUSBMan::EventListenerThread,
                         reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(slotCount_)), 0, nullptr);
        if (state.listenerThread == nullptr) {
            TraceLastError("CUSBMan::Init: CreateThread");
        } else {
            SetThreadPriority(state.listenerThread, THREAD_PRIORITY_ABOVE_NORMAL);
        }
    }

    completionPort_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (completionPort_ == nullptr) {
        TraceLastError("CUSBMan::Init: CreateIoCompletionPort");
        std::exit(-1);
    }

    if (state.completionThread == nullptr) {
        state.completionThread =
            CreateThread(nullptr, 0, &CUSBMan::IOCompletionThread, &completionPort_, 0, nullptr);
        if (state.completionThread == nullptr) {
            TraceLastError("CUSBMan::Init: CreateThread");
        } else {
            SetThreadPriority(state.completionThread, THREAD_PRIORITY_ABOVE_NORMAL);
        }
    }
}

void CUSBMan::Shutdown() {
    Stop();
    // Streams close their slots before the manager goes; one that did not is
    // closed here so that no transfer outlives its slot.
    for (int i = 0; i < slotCount_; ++i) {
        // This needs the completion thread still running, since closing waits for it to reach the
        // flush packet. A failed close is swallowed so that the other slots are closed too.
        if (IsPortOpen(static_cast<std::int8_t>(i))) {
            try {
                ClosePort(static_cast<std::int8_t>(i));
            } catch (const XUSBException&) {
            }
        }
    }

    if (state.listenerThread != nullptr) {
        bool stopped = state.stopEvent != nullptr && SetEvent(state.stopEvent);
        if (!stopped && !TerminateThread(state.listenerThread, 0)) {
            TraceLastError("CUSBMan::~CUSBMan: TerminateThread");
        } else {
            WaitForSingleObject(state.listenerThread, INFINITE);
        }
        CloseHandle(state.listenerThread);
        state.listenerThread = nullptr;
    }
    CloseIfOpen(state.stopEvent);
    for (auto& event : state.slotEvents) CloseIfOpen(event);
    state.slotEvents.clear();

    if (state.completionThread != nullptr) {
        // Packets leave the port in the order they were queued, so the ones already there are
        // handled before the stop packet ends the thread.
        if (PostQueuedCompletionStatus(completionPort_, 0, kStopKey, nullptr)) {
            WaitForSingleObject(state.completionThread, INFINITE);
        } else {
            TraceLastError("CUSBMan::~CUSBMan: PostQueuedCompletionStatus");
        }
        CloseHandle(state.completionThread);
        state.completionThread = nullptr;
    }
    CloseIfOpen(completionPort_);
    completionPort_ = INVALID_HANDLE_VALUE;

    if (state.window != nullptr) {
        // Windows lets only the creating thread destroy a window, so Shutdown belongs on the
        // thread that ran Init. The class can be unregistered only once no window uses it.
        DestroyWindow(state.window);
        state.window = nullptr;
        UnregisterClassA(kWindowClass, GetModuleHandleA(nullptr));
    }
    for (int i = 0; i < slotCount_; ++i) {
        CloseIfOpen(slots_[i].flushed);
        CloseIfOpen(slots_[i].writeDone);
    }
    slots_.reset();
}

HWND CUSBMan::GetEventWindow() { return state.window; }

HANDLE CUSBMan::SlotEvent(std::int8_t slot) {
    return slot >= 0 && static_cast<std::size_t>(slot) < state.slotEvents.size()
               ? state.slotEvents[slot]
               : nullptr;
}

void CUSBMan::ScheduleRescan() {
    // Plugging in one device can send a burst of messages. Each restarts the delay, so the rescan
    // runs once, kRescanDelayMs after the last of them.
    if (IsRunning()) Stop();
    Start(kRescanDelayMs, wxTIMER_ONE_SHOT);
}

void CUSBMan::Notify() { Rescan(); }

int CUSBMan::GetDeviceCount() const { return knownDevices_->Count(); }

CUSBDeviceSlot* CUSBMan::SlotAt(std::int8_t slot) const {
    if (slot < 0 || slot >= slotCount_ || !slots_) return nullptr;
    return &slots_[slot];
}

// The slot keeps ownership: the pointer is valid until the slot is released, when ResetSlot
// destroys the info. A free slot gives null.
CUSBDeviceInfo* CUSBMan::GetDeviceInfo(std::int8_t slot) const {
    const CUSBDeviceSlot* s = SlotAt(slot);
    return s != nullptr && !s->path.empty() ? s->info.get() : nullptr;
}

void CUSBMan::SetExcluded(std::int8_t slot, bool flag) {
    if (CUSBDeviceInfo* info = GetDeviceInfo(slot)) info->SetExcluded(flag);
}

bool CUSBMan::IsPortOpen(std::int8_t slot) const {
    const CUSBDeviceSlot* s = SlotAt(slot);
    return s != nullptr && s->open && s->handle != INVALID_HANDLE_VALUE;
}

bool CUSBMan::IsSlotInUse(std::int8_t slot) const {
    const CUSBDeviceSlot* s = SlotAt(slot);
    return s != nullptr && !s->path.empty();
}

LRESULT CUSBMan::EventWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CUSBMan* manager = state.manager.load();
    if (manager == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    switch (message) {
        case WM_DEVICECHANGE:
            manager->ScheduleRescan();
            return TRUE;
        case WM_POWERBROADCAST:
            manager->OnPowerEvent(wParam);
            return TRUE;
        case kRearmMessage:
            manager->OnRearmRead(static_cast<std::int8_t>(wParam));
            return 1;
        case kStartQueuedWriteMessage:
            manager->OnStartQueuedWrite(static_cast<std::int8_t>(wParam));
            return 1;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

DWORD CUSBMan::EventListenerThread(LPVOID parameter) {
    const auto count = static_cast<std::uint16_t>(reinterpret_cast<ULONG_PTR>(parameter));
    std::vector<HANDLE> handles;
    handles.reserve(count + 1);
    // The stop event sits at index 0, so slot i is at i + 1: a wait result of 3 means slot 2. When
    // several are signalled the lowest index is reported, so a stop request goes before driver
    // events.
    handles.push_back(state.stopEvent);
    for (std::uint16_t i = 0; i < count && i < state.slotEvents.size(); ++i) {
        handles.push_back(state.slotEvents[i]);
    }
    for (;;) {
        const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                    handles.data(), FALSE, INFINITE);
        if (result == WAIT_OBJECT_0) break;
        if (result > WAIT_OBJECT_0 && result < WAIT_OBJECT_0 + handles.size()) {
            if (CUSBMan* manager = state.manager.load()) {
                manager->OnDriverEvent(static_cast<std::int8_t>(result - WAIT_OBJECT_0 - 1));
            }
            continue;
        }
        // The wait itself failed. Trying again could fail the same way and spin, so the thread
        // reports it once and ends; from then on slot events go unserved. OnError is called on
        // this thread, not on the GUI thread.
        const DWORD error = GetLastError();
        TraceSystemError("EventListenerThread: Invalid wait result", error);
        if (CUSBMan* manager = state.manager.load(); manager && manager->listener_) {
            manager->listener_->OnError(USBResult{kUsbWaitFailed, error});
        }
        break;
    }
    return 0;
}

DWORD CUSBMan::IOCompletionThread(LPVOID parameter) {
    const HANDLE port = *static_cast<HANDLE*>(parameter);
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlapped = nullptr;
        // There are three outcomes: success with a packet, failure with a packet (a transfer that
        // failed or was cancelled) and failure without one (the wait itself failed). The last is
        // dealt with here; a failed or cancelled transfer still goes on to OnCompletion like a
        // successful one.
        const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, INFINITE);
        if (!ok && overlapped == nullptr) {
            const DWORD error = GetLastError();
            TraceSystemError("GetQueuedCompletionStatus", error);
            if (error == ERROR_INVALID_HANDLE) break;  // the port is gone
            continue;
        }
        if (!ok) TraceLastError("IOCompletionThread");
        if (key == kStopKey && overlapped == nullptr) break;
        if (CUSBMan* manager = state.manager.load()) {
            manager->OnCompletion(static_cast<std::int8_t>(key), overlapped);
        }
    }
    return 0;
}

void CUSBMan::BuildDeviceList(CUSBDeviceDriverList& found) {
    for (const auto& interfaceClass : kInterfaceClasses) {
        const HDEVINFO set = SetupDiGetClassDevsA(&interfaceClass.guid, nullptr, nullptr,
                                                  DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            TraceSystemError("SetupDiGetClassDevs", error);
            if (listener_) listener_->OnError(USBResult{kUsbBuildDeviceListFailed, error});
            continue;
        }
        PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail = nullptr;
        DWORD detailSize = 0;
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(interfaceData);
        for (DWORD member = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass.guid,
                                                           member, &interfaceData);
             ++member) {
            DWORD required = 0;
            BOOL ok = FALSE;
            // The first call has no buffer, fails with the needed size and is repeated with a
            // buffer of that size. The buffer is kept for the next interfaces: needs of 90, 80 and
            // 120 bytes allocate twice, for the first and the third. The check on required ends
            // the loop when a bigger buffer would not help.
            for (;;) {
                ok = SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, detailSize,
                                                      &required, nullptr);
                if (ok || GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= detailSize) {
                    break;
                }
                LocalFree(detail);
                detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(
                    LocalAlloc(LMEM_ZEROINIT, required));
                detailSize = detail != nullptr ? required : 0;
                if (detail == nullptr) break;
                // The API expects the size of the fixed structure here, not of the allocated
                // buffer, and fails the call otherwise.
                detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            }
            if (!ok) {
                const DWORD error = GetLastError();
                TraceSystemError("SetupDiEnumDeviceInterfaces", error);
                if (listener_) listener_->OnError(USBResult{kUsbBuildDeviceListFailed, error});
                continue;
            }
            // The path ends at its terminator or at the end of the buffer.
            const std::size_t room =
                detailSize - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
            const std::string path(detail->DevicePath, strnlen(detail->DevicePath, room));
            found.SetClass(found.Append(path), interfaceClass.guid);
        }
        SetupDiDestroyDeviceInfoList(set);
        LocalFree(detail);
    }
}

void CUSBMan::Rescan() {
    CUSBDeviceDriverList found;
    BuildDeviceList(found);

    std::vector<int> added;
    for (int i = 0; i < found.Count(); ++i) {
        if (!knownDevices_->Contains(found.PathAt(i))) added.push_back(i);
    }
    std::vector<std::string> removed;
    for (int i = 0; i < knownDevices_->Count(); ++i) {
        if (!found.Contains(knownDevices_->PathAt(i))) removed.push_back(knownDevices_->PathAt(i));
    }

    // Removals go first so that their slots are free for the arrivals of the same scan: with a
    // single slot, swapping device A for B releases slot 0 and then gives it to B.
    for (const std::string& path : removed) {
        CUSBDeviceSlot* slot = nullptr;
        for (int i = 0; i < slotCount_ && slot == nullptr; ++i) {
            if (!slots_[i].path.empty() && slots_[i].path == path) slot = &slots_[i];
        }
        if (slot == nullptr) continue;  // never got a slot: stays known
        // OnClosed has to come before ReleaseSlot, which clears the callback pointer. The index
        // survives the reset, so OnDeviceRemoved can still name the slot.
        if (IsPortOpen(slot->index) && slot->callback != nullptr) slot->callback->OnClosed();
        ReleaseSlot(*slot);
        if (listener_) listener_->OnDeviceRemoved(slot->index);
    }

    for (int i : added) {
        const std::string& path = found.PathAt(i);
        if (knownDevices_->Contains(path)) continue;  // listed twice
        knownDevices_->SetClass(knownDevices_->Append(path), found.ClassAt(i));
        CUSBDeviceSlot* slot = nullptr;
        for (int s = 0; s < slotCount_ && slot == nullptr; ++s) {
            if (slots_[s].path.empty()) slot = &slots_[s];
        }
        if (slot == nullptr) {
            wxLogTrace("usb", "No free slot for %s", path);
            continue;
        }
        slot->info = std::make_unique<CUSBDeviceInfo>(static_cast<std::uint8_t>(slot->index));
        slot->path = path;
        // A device that fails here keeps its slot and stays known, so it is not asked again on
        // each scan; unplugging it frees the slot. The listener can therefore see a removal
        // without an arrival.
        if (QueryDeviceCapabilities(path, found.ClassAt(i), slot->info.get()) == kQueryIdentified) {
            slot->hasEventChannel = slot->info->HasEventChannel();
            wxLogTrace("usb", "Slot %d: %s", slot->index, slot->info->Describe());
            if (listener_) listener_->OnDeviceArrived(slot->index);
        }
    }
}

void CUSBMan::ReleaseSlot(CUSBDeviceSlot& slot) {
    try {
        // Forgotten before the close, so that the path counts as new again even if ClosePort
        // throws. The reset stands outside the try and runs after a failed close too.
        knownDevices_->Remove(slot.path);
        if (IsPortOpen(slot.index)) ClosePort(slot.index);
    } catch (const XUSBException& e) {
        wxLogTrace("usb", "Releasing slot %d: %s", slot.index, USBResultText(e.GetResult()));
    }
    ResetSlot(slot);
}

// Clears what belongs to one device. The index, the two events and the flush counters stay, as
// they serve the slot for as long as the manager lives. The handle is overwritten, not closed, so
// the port must be closed before.
void CUSBMan::ResetSlot(CUSBDeviceSlot& slot) {
    slot.path.clear();
    slot.handle = INVALID_HANDLE_VALUE;
    slot.open = false;
    slot.starting = false;
    slot.readPending = false;
    slot.writePending = false;
    slot.closing = false;
    slot.suspended = false;
    slot.writeTag = 0;
    slot.writeId = -1;
    slot.hasEventChannel = false;
    slot.callback = nullptr;
    slot.info.reset();
}

CUSBMan::QueryResult CUSBMan::QueryDeviceCapabilities(const std::string& path,
                                                      const GUID& interfaceClass,
                                                      CUSBDeviceInfo* info) {
    const InterfaceClass* known = FindInterfaceClass(interfaceClass);
    if (known == nullptr) {
        if (listener_) listener_->OnError(USBResult{kUsbUndefinedProduct, 0});
        return kQueryFailed;
    }
    CUSBDeviceInfo query = *info;
    query.StartQuery(known->defaults);

    // Share mode 0 asks for sole use, so the open fails while another handle has the interface.
    // Access denied is told apart from other failures in the result.
    const HANDLE device = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        TraceSystemError("QueryDeviceCapabilities:CreateFile", error);
        return error == ERROR_ACCESS_DENIED ? kQueryHeldElsewhere : kQueryFailed;
    }

    // A read is kept pending on the interface while it is queried.
    std::uint8_t dummy[256];
    OVERLAPPED dummyOverlapped{};
    bool dummyPending = true;
    // ERROR_IO_PENDING is the normal answer to an overlapped read. After another error nothing is
    // in flight, and the cancel at the end is skipped.
    if (!ReadFile(device, dummy, sizeof(dummy), nullptr, &dummyOverlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        TraceLastError("QueryDeviceCapabilities_StartDummyRead: ReadFile");
        dummyPending = false;
    }

    std::string name;
    const bool named = QueryDriverName(device, name);
    if (!named) TraceLastError("DeviceIoControl");
    // The time budget starts here, after the open and the driver name query.
    Identification ask;
    // A legacy driver (or one that cannot tell its name) is not queried.
    if (named && name.rfind("MORVAUSB", 0) != 0) {
        std::uint16_t vendorId = 0;
        std::uint16_t productId = 0;
        if (ask.Ask([&] { return QueryDeviceDescriptor(device, vendorId, productId); })) {
            query.SetVendorId(vendorId);
            query.SetProductId(productId);
        }
        std::string text;
        const auto string = [&](DWORD indexCode) {
            return ask.Ask([&] { return QueryStringDescriptor(device, indexCode, text); });
        };
        if (string(IOCTL_GET_MANUFACTURER_INDEX)) query.SetManufacturer(Latin1(text));
        if (string(IOCTL_GET_PRODUCT_INDEX)) query.SetProductName(Latin1(text));
        if (string(IOCTL_GET_INTERFACE_STRING_INDEX)) query.SetInterfaceName(Latin1(text));
        std::uint16_t interfaceNumber = 0;
        // The two requests inside need the interface number, so they are asked only when it was
        // obtained.
        if (ask.Ask([&] { return QueryInterfaceNumber(device, interfaceNumber); })) {
            query.SetInterfaceNumber(interfaceNumber);
            std::uint16_t function = 0;
            if (ask.Ask([&] {
                    return QueryInterfaceVendorWord(device, 9, interfaceNumber, function);
                })) {
                query.SetInterfaceFunction(function);
            }
            if (ask.Ask([&] { return QueryInterfaceDescription(device, interfaceNumber, text); })) {
                query.SetInterfaceDescription(Latin1(text));
            }
        }
        std::uint32_t maxMessageSize = 0;
        if (ask.Ask([&] { return QueryVendorDword(device, 8, maxMessageSize); })) {
            query.SetMaxMessageSize(maxMessageSize);
        }
        std::uint16_t word = 0;
        const auto vendorWord = [&](std::uint8_t request) {
            return ask.Ask([&] { return QueryVendorWord(device, request, word); });
        };
        if (vendorWord(4)) query.SetVersion(word);
        if (vendorWord(5)) query.SetBuild(word);
        if (string(IOCTL_GET_SERIAL_INDEX)) query.SetSerialNumber(Latin1(text));
        if (vendorWord(2)) query.SetFirmwareMode(word);
        if (vendorWord(3)) query.SetBuildKind(word);
        if (vendorWord(1)) query.SetVendorAnswer1(word);
        if (vendorWord(0)) query.SetVendorAnswer0(word);
    }

    const std::uint32_t product = query.GetProductId();
    if (product == 3 || product == 4 || product == 5) query.SetHasEventChannel(false);
    *info = query;

    if (dummyPending) {
        // The driver may write to dummy and dummyOverlapped until the read has ended, and both
        // live in this stack frame. CancelIo only requests the end, so the wait has to follow
        // before the function returns. It reaches just the calling thread's requests, so it must
        // run on the thread that started the read.
        if (!CancelIo(device)) TraceLastError("QueryDeviceCapabilities_StartDummyRead: CancelIo");
        DWORD ignored = 0;
        GetOverlappedResult(device, &dummyOverlapped, &ignored, TRUE);
    }
    CloseHandle(device);
    // A device that stopped answering (or left) while it was identified is
    // not announced: it would not answer the update either. A silent one is
    // reported, since nothing else would say why it is not found.
    if (ask.CutShort() == ERROR_SEM_TIMEOUT && listener_) {
        listener_->OnError(USBResult{kUsbNoAnswer, ERROR_SEM_TIMEOUT});
    }
    // A refused request does not fail the identification: a device that answers only some requests
    // is still kQueryIdentified, and its other fields keep their starting values.
    return ask.Reachable() ? kQueryIdentified : kQueryFailed;
}

}  // namespace Torvin::USB
