#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The one reading of a number written by a person: on the command line, in
// the demo's fault notation, in a version such as 2.15/650, and in the
// gadget's options. The whole text is the number: digits only, no sign, no
// space, nothing after it; decimal, or hexadecimal after "0x" where the form
// allows it. Anything else, or a value outside [min, max], is no number.

namespace tamby {

enum class NumberForm {
    Decimal,
    DecimalOrHex,  // 0x1F or 0X1f as well as 31
};

std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t min,
                                         std::uint64_t max, NumberForm form = NumberForm::Decimal);

}  // namespace tamby
