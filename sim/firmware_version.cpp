/*
 * Converts between a version held in hundredths with its build and the VERSION/BUILD text,
 * refusing whatever does not fit 16 bits.
 */
#include "sim/firmware_version.h"

#include "common/number_text.h"

namespace tamby::sim {
namespace {

std::optional<std::uint64_t> Decimal(std::string_view text, std::uint64_t max) {
    return ParseNumber(text, 0, max);
}

}  // namespace

std::optional<FirmwareVersion> ParseFirmwareVersion(std::string_view text) {
    const auto slash = text.find('/');
    const auto dot = text.find('.');
    // Exactly two characters must stand between dot and slash: in "2.10/600" they are at 1 and 4.
    if (slash == std::string_view::npos || dot == std::string_view::npos || dot > slash ||
        slash - dot != 3) {
        return std::nullopt;
    }
    const auto whole = Decimal(text.substr(0, dot), 655);
    const auto hundredths = Decimal(text.substr(dot + 1, 2), 99);
    const auto build = Decimal(text.substr(slash + 1), 0xFFFF);
    // The limits on the parts still let 655.99 through, which makes 65599, so the sum is checked
    // before the narrowing casts.
    if (!whole || !hundredths || !build || *whole * 100 + *hundredths > 0xFFFF) return std::nullopt;
    return FirmwareVersion{static_cast<std::uint16_t>(*whole * 100 + *hundredths),
                           static_cast<std::uint16_t>(*build)};
}

std::string FormatFirmwareVersion(const FirmwareVersion& v) {
    // Below 10 a zero is added: 205 becomes "2.05", keeping the two decimals the parser needs.
    const unsigned hundredths = v.version % 100u;
    return std::to_string(v.version / 100u) + (hundredths < 10 ? ".0" : ".") +
           std::to_string(hundredths) + "/" + std::to_string(v.build);
}

}  // namespace tamby::sim
