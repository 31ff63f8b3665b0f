#pragma once

// The order of the program's locks (driver/, usb/, compat/, sim/, app/).
// Each lock has a rank, written beside it; a thread holding a lock takes only
// locks of a higher rank, and no callback, listener call or posted job runs
// under one of ours: what it needs is copied out under the lock and called
// after (libusb runs transfer callbacks under its event handling, rank 20,
// which is why that rank sits below every lock a callback takes). Locks of
// one rank never nest. A leaf (rank 70) is held only to read or change what
// it guards: no trace, log or other I/O under it.
//
//   10  InterfaceFile::busMutex_: starting transfers and closing on the bus;
//       held across the backend's calls that start transfers and across a
//       control transfer (whose callback, on the event thread, takes only
//       ranks 40 and 70); never across the backend's CancelAll, which runs
//       the callbacks of what it cancels and gives up on
//   20  libusb's event handling (its events lock): the bus's event thread
//       alone handles events, as our other threads never make a synchronous
//       libusb transfer (a control transfer is submitted and its callback
//       waited for): transfer callbacks, of every interface, run there and
//       nowhere else (libusb_open and libusb_close take the lock for a
//       moment on the calling thread, and run nothing under it)
//   30  Driver::Core::mutex_: the driver's list of device interfaces
//   34  LibusbBus::Impl::mutex_: the device table, claims, open interfaces, jobs
//   40  LibusbClaim::mutex: an interface's transfers and halted endpoints
//   42  VirtualBus::Impl::mutex_: the whole virtual bus
//   44  VirtualTamby::mutex_: the virtual instrument's state; what it asks of
//       the bus is queued under it and done after it is released
//   50  InterfaceFile::queueMutex_: interrupt packets and registered events
//   60  compat's window state (window.cpp): classes, windows, posted messages
//   70  leaves, which take no other lock: compat's handle table, the waitable
//       objects' lock, a completion port's queue, an open file's outcomes, a
//       synchronous transfer's wait, the device provider, the module
//       resources; the USB manager's transfer-id lock and each slot's write
//       queue (writeQueueLock); LibusbBus's listener; a control transfer's
//       wait (ControlWait); the virtual instrument's transcript; the gadget
//       loop's command queue; the notice of an instrument the user may not
//       open (app/); the logind client's trace lines (app/linux/
//       logind_client.cpp); the driver's first-contact record (first_contact.h);
//       the recording bus's device table (usb_capture.cpp)
//   80  libusb's own locks inside its calls (submit, cancel, open, device
//       references, waking the event thread)
//   85  the capture's file (UsbCapture::mutex_): records are written from
//       transfer callbacks under libusb's event handling and any of the
//       locks above, one record a write; it takes none of ours (tracing
//       after it is let go)
//   90  the driver's trace (driver_trace.cpp): held while its sink runs;
//       traced from under ranks 10 to 60, never under a leaf
//   95  the support log's file (app/support_log.h): the sink of the trace
//       and of every log record, writing under it
