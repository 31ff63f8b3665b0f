#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "compat/windows.h"
#include "usb/stream_callback.h"
#include "usb/usb_device_info.h"

namespace Torvin::USB {

// One slot of the USB manager: a device interface and its I/O. Path, info and
// handle change on the GUI thread only, while the slot is opened, closed or
// released; the flags are shared with the worker threads.
struct CUSBDeviceSlot {
    std::string path;  // empty: the slot is free
    std::int8_t index = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::atomic<bool> open{false};
    std::atomic<bool> starting{false};
    std::unique_ptr<CUSBDeviceInfo> info;
    IStreamCallback* callback = nullptr;
    OVERLAPPED readOverlapped{};
    OVERLAPPED writeOverlapped{};
    std::atomic<bool> readPending{false};
    std::atomic<bool> writePending{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> suspended{false};
    bool hasEventChannel = false;
    std::unique_ptr<std::uint8_t[]> readBuffer;
    int writeTag = 0;
    int writeId = -1;

    // Closing queues this packet behind the cancelled transfers' packets and
    // waits for the completion thread to reach it.
    // Each close counts its flush, so that a late packet of an earlier close
    // does not pass for it.
    OVERLAPPED flushOverlapped{};
    HANDLE flushed = nullptr;    // auto-reset event
    unsigned flushesPosted = 0;  // GUI thread
    std::atomic<unsigned> flushesSeen{0};
    // Set by each write completion, for a write waiting behind it.
    HANDLE writeDone = nullptr;  // auto-reset event
    // A write that came while the previous one was still pending after the
    // GUI thread's wait budget: when that one completes, the completion
    // thread marks it due and the GUI thread starts it (writePending stays
    // set meanwhile). At most one; dropped when the slot closes.
    struct QueuedWrite {
        const std::uint8_t* data = nullptr;
        int length = 0;
        int tag = 0;
        int id = -1;
    };
    std::optional<QueuedWrite> queuedWrite;
    bool queuedWriteDue = false;
    // Guards queuedWrite, queuedWriteDue and the hand-over of writePending
    // between a write's completion and the next write. A leaf: no lock is
    // taken, no callback runs and nothing is traced under it.
    std::mutex writeQueueLock;  // lock rank 70 (driver/lock_ranks.h)
    // Set while the event listener thread works on the slot.
    std::atomic<bool> inDriverEvent{false};
};

}  // namespace Torvin::USB
