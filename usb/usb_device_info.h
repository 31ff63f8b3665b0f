#pragma once

#include <wx/string.h>

#include <cstdint>

#include "usb/device_filter.h"

namespace Torvin::USB {

// Defaults of an interface class that identification starts from.
struct ProductDefaults {
    const char* productName;
    std::uint32_t productId;
    bool hasEventChannel;
    const char* interfaceName;
};

// What the USB manager learned about one device interface. Texts from the
// device are 8-bit and kept as Latin-1.
class CUSBDeviceInfo {
public:
    static constexpr std::uint32_t kUnset = 0xFFFFFFFF;
    static constexpr std::uint16_t kNotAnswered = 0xFFFF;

    explicit CUSBDeviceInfo(std::uint8_t slot = 0);

    // Back to the construction values; the slot number stays.
    void Reset();

    // The values an identification starts from: unanswered requests, the
    // maker's vendor id and the defaults of the interface class. The slot
    // number and the excluded flag stay.
    void StartQuery(const ProductDefaults& defaults);

    // productId is in the filter's list (or the list holds -2), and the
    // filter's function is -2 or equals interfaceFunction.
    bool Matches(const DeviceFilter& filter) const;

    // One line for the diagnostic trace.
    wxString Describe() const;

    std::uint32_t GetInterfaceFunction() const { return interfaceFunction_; }
    void SetInterfaceFunction(std::uint32_t v) { interfaceFunction_ = v; }
    std::uint16_t GetInterfaceNumber() const { return interfaceNumber_; }
    void SetInterfaceNumber(std::uint16_t v) { interfaceNumber_ = v; }
    std::uint16_t GetVendorAnswer0() const { return vendorAnswer0_; }
    void SetVendorAnswer0(std::uint16_t v) { vendorAnswer0_ = v; }
    std::uint16_t GetVendorAnswer1() const { return vendorAnswer1_; }
    void SetVendorAnswer1(std::uint16_t v) { vendorAnswer1_ = v; }
    std::uint16_t GetFirmwareMode() const { return firmwareMode_; }
    void SetFirmwareMode(std::uint16_t v) { firmwareMode_ = v; }
    std::uint16_t GetBuildKind() const { return buildKind_; }
    void SetBuildKind(std::uint16_t v) { buildKind_ = v; }
    const wxString& GetInterfaceDescription() const { return interfaceDescription_; }
    void SetInterfaceDescription(const wxString& v) { interfaceDescription_ = v; }
    std::uint16_t GetVendorId() const { return vendorId_; }
    void SetVendorId(std::uint16_t v) { vendorId_ = v; }
    std::uint32_t GetProductId() const { return productId_; }
    void SetProductId(std::uint32_t v) { productId_ = v; }
    std::uint16_t GetVersion() const { return version_; }
    void SetVersion(std::uint16_t v) { version_ = v; }
    std::uint16_t GetBuild() const { return build_; }
    void SetBuild(std::uint16_t v) { build_ = v; }
    std::uint32_t GetMaxMessageSize() const { return maxMessageSize_; }
    void SetMaxMessageSize(std::uint32_t v) { maxMessageSize_ = v; }
    bool HasEventChannel() const { return hasEventChannel_; }
    void SetHasEventChannel(bool v) { hasEventChannel_ = v; }
    const wxString& GetInterfaceName() const { return interfaceName_; }
    void SetInterfaceName(const wxString& v) { interfaceName_ = v; }
    const wxString& GetManufacturer() const { return manufacturer_; }
    void SetManufacturer(const wxString& v) { manufacturer_ = v; }
    const wxString& GetProductName() const { return productName_; }
    void SetProductName(const wxString& v) { productName_ = v; }
    const wxString& GetSerialNumber() const { return serialNumber_; }
    void SetSerialNumber(const wxString& v) { serialNumber_ = v; }
    std::uint8_t GetSlot() const { return slot_; }
    void SetSlot(std::uint8_t v) { slot_ = v; }
    bool IsExcluded() const { return excluded_; }
    void SetExcluded(bool v) { excluded_ = v; }

private:
    std::uint32_t interfaceFunction_;
    std::uint16_t interfaceNumber_;
    std::uint16_t vendorAnswer0_;
    std::uint16_t vendorAnswer1_;
    std::uint16_t firmwareMode_;
    std::uint16_t buildKind_;
    wxString interfaceDescription_;
    std::uint16_t vendorId_;
    std::uint32_t productId_;
    std::uint16_t version_;
    std::uint16_t build_;
    std::uint32_t maxMessageSize_;
    bool hasEventChannel_;
    wxString interfaceName_;
    wxString manufacturer_;
    wxString productName_;
    wxString serialNumber_;
    std::uint8_t slot_;
    bool excluded_;
};

// Names of the coded fields, "Unknown (<code>)" outside their tables.
wxString InterfaceFunctionName(std::uint32_t function);
wxString FirmwareModeName(std::uint32_t mode);
wxString BuildKindName(std::uint32_t kind);

}  // namespace Torvin::USB
