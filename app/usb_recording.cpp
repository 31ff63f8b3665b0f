/*
 * Puts a recording bus in front of the given one when the command line names a capture file, and
 * reports at the end if the capture is incomplete.
 */
#include "app/usb_recording.h"

#include <cstdio>

#include "app/command_line.h"

bool UsbRecording::Start(const CommandLine& line, const std::string& program,
                         std::shared_ptr<tamby::driver::Bus>& bus) {
    if (line.record.empty()) return true;
    std::string error;
    capture_ = tamby::driver::UsbCapture::Create(line.record, error);
    if (!capture_) {
        std::fprintf(stderr, "%s: cannot record to %s: %s\n", program.c_str(), line.record.c_str(),
                     error.c_str());
        return false;
    }
    path_ = line.record;
    // Replaces the caller's pointer; a copy of bus taken before this call still goes unrecorded.
    bus = tamby::driver::MakeRecordingBus(bus, capture_);
    return true;
}

void UsbRecording::Finish(const std::string& program) const {
    if (!capture_) return;
    const std::string error = capture_->Error();
    if (!error.empty()) {
        std::fprintf(stderr, "%s: the capture %s is incomplete: %s\n", program.c_str(),
                     path_.c_str(), error.c_str());
    }
}
