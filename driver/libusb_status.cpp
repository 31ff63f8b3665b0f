// libusb's outcomes in the driver's terms, libusb's names for them in the
// trace, and libusb's own log into the driver's trace. Nothing here holds a
// lock but the trace's.
#include "driver/libusb_status.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "driver/driver_trace.h"

namespace tamby::driver::libusb {

UsbStatus FromError(int error) {
    switch (error) {
        case LIBUSB_SUCCESS:
            return UsbStatus::Ok;
        case LIBUSB_ERROR_PIPE:
            return UsbStatus::Stall;
        case LIBUSB_ERROR_NO_DEVICE:
            return UsbStatus::NoDevice;
        case LIBUSB_ERROR_BUSY:
            return UsbStatus::Busy;
        case LIBUSB_ERROR_TIMEOUT:
            return UsbStatus::Timeout;
        case LIBUSB_ERROR_OVERFLOW:
            return UsbStatus::Overflow;
        case LIBUSB_ERROR_ACCESS:
            return UsbStatus::AccessDenied;
        default:
            return UsbStatus::Error;
    }
}

// Traces a failed libusb call with libusb's name for the error.
UsbStatus Failed(const char* call, int error) {
    Trace("libusb: %s failed: %s", call, libusb_error_name(error));
    return FromError(error);
}

const char* TransferStatusName(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return "LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_TRANSFER_ERROR:
            return "LIBUSB_TRANSFER_ERROR";
        case LIBUSB_TRANSFER_TIMED_OUT:
            return "LIBUSB_TRANSFER_TIMED_OUT";
        case LIBUSB_TRANSFER_CANCELLED:
            return "LIBUSB_TRANSFER_CANCELLED";
        case LIBUSB_TRANSFER_STALL:
            return "LIBUSB_TRANSFER_STALL";
        case LIBUSB_TRANSFER_NO_DEVICE:
            return "LIBUSB_TRANSFER_NO_DEVICE";
        case LIBUSB_TRANSFER_OVERFLOW:
            return "LIBUSB_TRANSFER_OVERFLOW";
        default:
            return "unknown transfer status";
    }
}

const char* PipeName(std::uint8_t type, std::uint8_t endpoint) {
    if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) return "interrupt-in";
    return (endpoint & LIBUSB_ENDPOINT_IN) != 0 ? "bulk-in" : "bulk-out";
}

// libusb's own log, into the trace. The level comes from TAMBY_LIBUSB_DEBUG
// (0 none to 4 debug; warnings by default).
// libusb reads errno after it has logged an error (1.0.26 tells a refused
// open, EACCES, from other failures that way): the callback leaves it as it
// found it.
void LIBUSB_CALL OnLibusbLog(libusb_context*, enum libusb_log_level, const char* text) {
    const int savedErrno = errno;
    std::string line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Trace("libusb log: %s", line.c_str());
    errno = savedErrno;
}

int LogLevel() {
    const char* value = std::getenv("TAMBY_LIBUSB_DEBUG");
    if (value == nullptr || *value == '\0') return LIBUSB_LOG_LEVEL_WARNING;
    return std::clamp(std::atoi(value), 0, static_cast<int>(LIBUSB_LOG_LEVEL_DEBUG));
}

UsbStatus FromTransferStatus(int status) {
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED:
            return UsbStatus::Ok;
        case LIBUSB_TRANSFER_CANCELLED:
            return UsbStatus::Cancelled;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return UsbStatus::NoDevice;
        case LIBUSB_TRANSFER_TIMED_OUT:
            return UsbStatus::Timeout;
        case LIBUSB_TRANSFER_STALL:
            return UsbStatus::Stall;
        case LIBUSB_TRANSFER_OVERFLOW:
            return UsbStatus::Overflow;
        default:
            return UsbStatus::Error;
    }
}

}  // namespace tamby::driver::libusb
