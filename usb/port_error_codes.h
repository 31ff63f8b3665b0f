#pragma once

#include <cstdint>

namespace Torvin::USB {

// USB result codes travel to the protocols as port error codes: USB codes 1
// to 32 become port codes 13 to 44, 0 stays 0, anything else becomes 45.
std::uint32_t PortCodeFromUSBCode(std::int32_t usbCode);
// And back for the texts: port codes 13 to 44 give USB code - 12, 0 gives 0,
// anything else 34 ("Unknown result").
std::int32_t USBCodeFromPortCode(std::uint32_t portCode);

}  // namespace Torvin::USB
