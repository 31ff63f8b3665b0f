#pragma once

#include <exception>

#include "usb/usb_result.h"

namespace Torvin::USB {

// Thrown by the synchronous USB operations; the text of its result is
// USBResultText(GetResult()).
class XUSBException : public std::exception {
public:
    XUSBException() = default;
    explicit XUSBException(const USBResult& result) : result_(result) {}

    const USBResult& GetResult() const { return result_; }
    const char* what() const noexcept override { return "USB operation failed"; }

private:
    USBResult result_;
};

}  // namespace Torvin::USB
