/*
 * Holds what is known of one device interface and decides whether it fits a filter. A record
 * begins in its reset state; StartQuery then loads the class defaults and marks other fields as
 * unanswered, and the setters replace these values as answers come in. Matches reads just the
 * product id and the interface function, while Describe turns the coded fields into names for the
 * trace.
 */
#include "usb/usb_device_info.h"

#include <algorithm>

#ifndef TAMBY_VENDOR_ID
// A build may define its own vendor id; this one is the fallback.
#define TAMBY_VENDOR_ID 0x1209
#endif

namespace Torvin::USB {

namespace {
constexpr std::uint16_t kMakerVendorId = TAMBY_VENDOR_ID;
constexpr const char* kUnknownText = "(unknown)";
constexpr const char* kMakerName = "Morvath Tonik AB";

wxString NameOf(std::uint32_t code,
                std::initializer_list<std::pair<std::uint32_t, const char*>> names) {
    for (const auto& [value, name] : names) {
        if (value == code) return name;
    }
    // The cast makes codes print signed: an unanswered 0xFFFF shows as 65535, an unset 0xFFFFFFFF
    // as -1.
    return wxString::Format("Unknown (%d)", static_cast<int>(code));
}
}  // namespace

wxString InterfaceFunctionName(std::uint32_t function) {
    return NameOf(function, {{0, "Main"}, {1, "Trace"}, {2, "DSP Monitor"}});
}

wxString FirmwareModeName(std::uint32_t mode) {
    return NameOf(mode, {{0, "OS"}, {1, "Test"}, {4, "Update"}});
}

wxString BuildKindName(std::uint32_t kind) { return NameOf(kind, {{0, "Release"}, {1, "Debug"}}); }

// slot_ is set first because Reset reads it to keep it.
CUSBDeviceInfo::CUSBDeviceInfo(std::uint8_t slot) : slot_(slot) { Reset(); }

void CUSBDeviceInfo::Reset() {
    const std::uint8_t slot = slot_;
    interfaceFunction_ = kUnset;
    interfaceNumber_ = 0;
    vendorAnswer0_ = 0;
    vendorAnswer1_ = 0;
    firmwareMode_ = 0;
    buildKind_ = 0;
    interfaceDescription_.clear();
    vendorId_ = 0;
    productId_ = kUnset;
    version_ = 0;
    build_ = 0;
    maxMessageSize_ = 0;
    hasEventChannel_ = false;
    interfaceName_.clear();
    manufacturer_.clear();
    productName_.clear();
    serialNumber_.clear();
    slot_ = slot;
    excluded_ = false;
}

void CUSBDeviceInfo::StartQuery(const ProductDefaults& defaults) {
    // This is 0xFFFF in a 32-bit field, so it differs from kUnset, and a filter function of 65535
    // would match it.
    interfaceFunction_ = kNotAnswered;
    interfaceNumber_ = kNotAnswered;
    vendorAnswer0_ = kNotAnswered;
    vendorAnswer1_ = kNotAnswered;
    firmwareMode_ = kNotAnswered;
    buildKind_ = kNotAnswered;
    interfaceDescription_ = kUnknownText;
    vendorId_ = kMakerVendorId;
    productId_ = defaults.productId;
    version_ = kNotAnswered;
    build_ = kNotAnswered;
    // Stays 0 until a size is set; kNotAnswered here would read as a real limit of 65535.
    maxMessageSize_ = 0;
    hasEventChannel_ = defaults.hasEventChannel;
    interfaceName_ = defaults.interfaceName;
    manufacturer_ = kMakerName;
    productName_ = defaults.productName;
    serialNumber_ = kUnknownText;
}

bool CUSBDeviceInfo::Matches(const DeviceFilter& filter) const {
    // Compared in 64 bits so that a filter entry of -1 never matches an
    // unset id (0xFFFFFFFF).
    const auto product = static_cast<std::int64_t>(productId_);
    // An empty product list matches no device; a single kAny entry accepts every product, even an
    // unset id.
    const bool productMatches =
        std::any_of(filter.products.begin(), filter.products.end(), [&](std::int32_t p) {
            return p == DeviceFilter::kAny || static_cast<std::int64_t>(p) == product;
        });
    return productMatches && (filter.function == DeviceFilter::kAny ||
                              static_cast<std::int64_t>(filter.function) ==
                                  static_cast<std::int64_t>(interfaceFunction_));
}

wxString CUSBDeviceInfo::Describe() const {
    return wxString::Format("%s: function %s, mode %s, build %s, %s", interfaceName_,
                            InterfaceFunctionName(interfaceFunction_),
                            FirmwareModeName(firmwareMode_), BuildKindName(buildKind_),
                            interfaceDescription_);
}

}  // namespace Torvin::USB
