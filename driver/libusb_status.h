#pragma once

#include <libusb.h>

#include <cstdint>

#include "driver/usb_types.h"

// libusb's outcomes in the driver's terms, with libusb's names for them, and
// libusb's own log into the driver's trace.

namespace tamby::driver::libusb {

// A libusb error code (LIBUSB_ERROR_...) as a bus outcome.
UsbStatus FromError(int error);
// Traces a failed libusb call with libusb's name for the error.
UsbStatus Failed(const char* call, int error);
// A finished transfer's status (LIBUSB_TRANSFER_...) as a bus outcome.
UsbStatus FromTransferStatus(int status);
const char* TransferStatusName(int status);
// "bulk-in", "bulk-out" or "interrupt-in", for the trace.
const char* PipeName(std::uint8_t type, std::uint8_t endpoint);

// libusb's log callback: each line into the trace, errno left as it was
// (libusb reads it after logging an error).
void LIBUSB_CALL OnLibusbLog(libusb_context*, enum libusb_log_level, const char* text);
// The level of libusb's log: TAMBY_LIBUSB_DEBUG (0 none to 4 debug),
// warnings when unset.
int LogLevel();

}  // namespace tamby::driver::libusb
