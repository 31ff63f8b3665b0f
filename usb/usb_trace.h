#pragma once

#include <cstdint>

namespace Torvin::USB {

// Traces a failed system call under the "usb" mask: its label and the
// system's text for the error.
void TraceSystemError(const char* label, std::uint32_t error);
// The same with the calling thread's last error.
void TraceLastError(const char* label);

}  // namespace Torvin::USB
