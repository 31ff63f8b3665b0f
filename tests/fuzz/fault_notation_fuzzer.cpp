// Fault texts as a command line gives them: any text either reads as a fault
// or is refused with a reason, and a fault read reads back the same from the
// text it is written as.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/fault_notation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamby::sim;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const FaultParse parsed = ParseFault(text);
    if (!parsed.fault) {
        if (parsed.error.empty()) std::abort();
        return 0;
    }
    const FaultParse again = ParseFault(FormatFault(*parsed.fault));
    if (!again.fault || again.fault->Describe() != parsed.fault->Describe() ||
        again.fault->at.occurrence != parsed.fault->at.occurrence ||
        again.fault->away != parsed.fault->away) {
        std::abort();
    }
    return 0;
}
