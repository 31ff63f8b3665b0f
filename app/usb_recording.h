#pragma once

#include <memory>
#include <string>

#include "driver/bus.h"
#include "driver/usb_capture.h"

struct CommandLine;

// The capture --record asks for, around the bus the driver will use.
class UsbRecording {
public:
    // Without --record the bus stays as it is. False when the file cannot be
    // made, after saying why on standard error.
    bool Start(const CommandLine& line, const std::string& program,
               std::shared_ptr<tamby::driver::Bus>& bus);
    // Says on standard error when a record did not reach the file.
    void Finish(const std::string& program) const;

private:
    std::string path_;
    std::shared_ptr<tamby::driver::UsbCapture> capture_;
};
