#pragma once

#include <wx/timer.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compat/windows.h"
#include "usb/factory_callback.h"
#include "usb/stream_callback.h"
#include "usb/usb_device_info.h"
#include "usb/usb_result.h"

namespace Torvin::USB {

class CUSBDeviceDriverList;
struct CUSBDeviceSlot;

// Owner of every device interface of the maker's driver: finds and
// identifies them (a debounced rescan after each device-change broadcast),
// keeps them in a fixed table of slots, announces them to its listener, and
// runs the I/O of open slots on its two worker threads. One manager exists
// at a time; every public operation is called on the GUI thread.
class CUSBMan : public wxTimer {
public:
    static constexpr int kRescanDelayMs = 250;
    static constexpr int kMaxSlots = 63;
    static constexpr int kReadBufferSize = 49152;

    // slotCount: 1 to 63.
    CUSBMan(IFactoryCallback* listener, int slotCount);
    ~CUSBMan() override;

    CUSBMan(const CUSBMan&) = delete;
    CUSBMan& operator=(const CUSBMan&) = delete;

    // (Re)starts the one-shot rescan timer.
    void ScheduleRescan();

    // Interfaces known to the manager, announced or not; not the slot count.
    int GetDeviceCount() const;
    int GetSlotCount() const { return slotCount_; }
    // Null for a free slot or a slot number out of range.
    CUSBDeviceInfo* GetDeviceInfo(std::int8_t slot) const;
    void SetExcluded(std::int8_t slot, bool flag);
    bool IsPortOpen(std::int8_t slot) const;
    bool IsSlotInUse(std::int8_t slot) const;

    // Device I/O on a slot. Failures throw XUSBException.
    // Opens the device, registers its interrupt event when it has an event
    // channel and, with startReading, keeps one bulk-in read outstanding.
    void OpenPort(std::int8_t slot, IStreamCallback* callback, bool startReading);
    // Ends the slot's I/O and closes its handle; nothing when not open. No
    // callback of the slot's transfers runs after it returns.
    void ClosePort(std::int8_t slot);
    // Starts one bulk-out write, after the previous one has completed; data
    // must stay valid until OnWriteComplete. Returns the transfer id.
    int WriteAsync(std::int8_t slot, const std::uint8_t* data, int length, int tag);
    // Writes and waits; returns the bytes written. The completion is also
    // delivered as OnWriteComplete with tag 0.
    int WriteSync(std::int8_t slot, const std::uint8_t* data, int length);

    // The rescan timer expired.
    void Notify() override;

protected:
    void ReadAsync(std::int8_t slot, std::uint8_t* buffer, int size);
    void RegisterEvent(std::int8_t slot, HANDLE event, USBResult& result);
    void UnregisterEvent(std::int8_t slot, HANDLE event, USBResult& result);
    static int NextTransferId();
    // Where the transfer-id counter goes on (for tests of its wrap-around).
    static void SetNextTransferId(int next);

    // The hidden window that receives device-change, power and re-arm
    // messages.
    static HWND GetEventWindow();

private:
    void Init();
    void Rescan();
    // What identifying one interface came to.
    enum QueryResult : int {
        kQueryIdentified = 0,
        kQueryHeldElsewhere = 1,  // another application has it open
        kQueryFailed = 2,         // any other failure
    };
    QueryResult QueryDeviceCapabilities(const std::string& path, const GUID& interfaceClass,
                                        CUSBDeviceInfo* info);
    void BuildDeviceList(CUSBDeviceDriverList& found);
    void Shutdown();
    CUSBDeviceSlot* SlotAt(std::int8_t slot) const;
    CUSBDeviceSlot& OpenSlotAt(std::int8_t slot, std::int32_t failureCode) const;
    void ReleaseSlot(CUSBDeviceSlot& slot);
    void ResetSlot(CUSBDeviceSlot& slot);
    void CloseSlotIo(CUSBDeviceSlot& slot, USBResult& unregistration);
    // Waits, within the GUI thread's budget, for the slot's previous write
    // to complete; false when the budget ran out first. Throws when the slot
    // closes.
    bool WaitForPreviousWrite(CUSBDeviceSlot& slot);
    // WriteFile of one asynchronous write; false (with the last error) when
    // it did not start.
    bool StartWrite(CUSBDeviceSlot& slot, const std::uint8_t* data, int length, int tag, int id);

    // The event the driver sets when it holds interrupt data for the slot.
    static HANDLE SlotEvent(std::int8_t slot);
    static LRESULT EventWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static DWORD EventListenerThread(LPVOID parameter);
    static DWORD IOCompletionThread(LPVOID parameter);

    // Hooks of the window procedure and the worker threads.
    void OnCompletion(std::int8_t slot, OVERLAPPED* overlapped);
    void OnReadCompletion(CUSBDeviceSlot& slot);
    void OnWriteCompletion(CUSBDeviceSlot& slot);
    void PostRearm(CUSBDeviceSlot& slot);
    void OnDriverEvent(std::int8_t slot);
    void OnPowerEvent(WPARAM event);
    void OnRearmRead(std::int8_t slot);
    // Starts the write queued behind one that has completed (GUI thread).
    void OnStartQueuedWrite(std::int8_t slot);
    void StartQueuedWrite(CUSBDeviceSlot& slot);
    void RearmRead(CUSBDeviceSlot& slot);

    IFactoryCallback* listener_;
    std::unique_ptr<CUSBDeviceDriverList> knownDevices_;
    HANDLE completionPort_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<CUSBDeviceSlot[]> slots_;
    int slotCount_;
    // Read buffers of slots closed before the completion thread had passed
    // them; freed once the threads have ended.
    std::vector<std::unique_ptr<std::uint8_t[]>> abandonedBuffers_;
};

}  // namespace Torvin::USB
