#pragma once

#include <cstdint>

namespace Torvin::Comm {

// Error codes a port hands to its protocols. Codes 13 to 45 are link errors
// whose text the concrete port supplies; 8 to 12 are not assigned.
enum PortErrorCode : uint32_t {
    kPortNoError = 0,
    kPortFailure = 1,
    kPortCrcError = 2,
    kPortBufferSizeError = 3,
    kPortUnknownProtocol = 4,
    kPortUnregisteredProtocol = 5,
    kPortSendFailed = 6,
    kPortUnknownMessage = 7,
    kPortFirstLinkError = 13,
    kPortLastLinkError = 45,
};

struct PortError {
    uint32_t code = kPortNoError;
    uint32_t detail = 0;  // a system error number for link errors, else 0
};

}  // namespace Torvin::Comm
