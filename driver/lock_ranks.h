#pragma once

// The order of the locks in driver/, usb/ and compat/. Each lock has a rank,
// written beside it; a thread holding a lock takes only locks of a higher
// rank, and no callback, listener call or posted job runs under one of ours
// (libusb runs transfer callbacks under its event handling, rank 20, which is
// why that rank sits below every lock a callback takes). Locks of one rank
// never nest.
//
//   10  InterfaceFile::busMutex_: starting, cancelling and closing on the bus;
//       held across calls into the backend (libusb's synchronous calls too,
//       and the callbacks of transfers CancelAll gives up on)
//   20  libusb's event handling (its events lock): held by the thread handling
//       events, the event thread or one waiting in a synchronous transfer;
//       transfer callbacks run under it
//   30  Driver::Core::mutex_: the driver's list of device interfaces
//   34  LibusbBus::Impl::mutex_: the device table, claims, open interfaces, jobs
//   40  LibusbInterface::mutex_: an interface's transfers and halted endpoints
//   42  VirtualBus::Impl::mutex_: the whole virtual bus
//   50  InterfaceFile::queueMutex_: interrupt packets and registered events
//   60  compat's window state (window.cpp): classes, windows, posted messages
//   70  leaves, which take no other lock: compat's handle table, the waitable
//       objects' lock, a completion port's queue, an open file's outcomes, a
//       synchronous transfer's wait, the device provider, the module
//       resources; the USB manager's transfer-id lock; LibusbBus's listener;
//       the driver's first-contact record (first_contact.h); the recording
//       bus's device table (usb_capture.cpp)
//   80  libusb's own locks inside its calls (submit, cancel, open, device
//       references, waking the event thread)
//   85  the capture's file (UsbCapture::mutex_): records are written from
//       transfer callbacks under libusb's event handling and any of the
//       locks above; it takes none of ours (tracing after it is let go)
//   90  the driver's trace (driver_trace.cpp): anything may trace under any
//       lock; the sink takes none of ours
