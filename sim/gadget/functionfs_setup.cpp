// The FunctionFS carrier's loop set up and taken down: the configfs gadget
// made, its FunctionFS files opened and given the model's descriptors and
// strings, the events and the asynchronous I/O context created; and all of
// it closed and removed again. Runs on the thread that makes the carrier
// (before its thread starts) and on the carrier's thread as it ends.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/gadget/bulk_out_buffer.h"
#include "sim/gadget/functionfs_carrier_loop.h"

namespace tamby::sim {

FunctionFsCarrier::Loop::Loop(std::shared_ptr<driver::VirtualDevice> model, Options options,
                              std::string udc, driver::VirtualDeviceHost& host)
    : model_(std::move(model)),
      options_(std::move(options)),
      udc_(std::move(udc)),
      host_(host),
      layout_(DescribeForFunctionFs(*model_)) {
    const driver::UsbDeviceDescriptor device = model_->DeviceDescriptor();
    GadgetIdentity identity{device, Utf8(model_->String(device.iManufacturer)),
                            Utf8(model_->String(device.iProduct)),
                            Utf8(model_->String(device.iSerialNumber))};
    const GadgetPlaces places = PlacesFor(udc_);
    gadget_ = std::make_unique<ConfigfsGadget>(places.name, identity, places.functionFsDir);
    const std::string dir = gadget_->FunctionFsDir();
    auto fail = [&](const std::string& what) {
        const int error = errno;
        Close();
        throw std::runtime_error(what + ": " + std::strerror(error));
    };
    ep0_ = ::open((dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0) fail("Cannot open " + dir + "/ep0");
    if (::write(ep0_, layout_.descriptors.data(), layout_.descriptors.size()) < 0) {
        fail("FunctionFS refused the descriptors");
    }
    if (::write(ep0_, layout_.strings.data(), layout_.strings.size()) < 0) {
        fail("FunctionFS refused the strings");
    }
    for (const FunctionFsPipe& info : layout_.pipes) {
        Pipe pipe;
        pipe.info = info;
        const std::string path = dir + "/ep" + std::to_string(info.file);
        // Non-blocking: I/O on a disabled endpoint fails instead of waiting.
        pipe.fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (info.kind == PipeKind::BulkOut) {
            pipe.buffer.resize(BulkOutBufferSize(options_.largestBulkOut, info.highSpeedPacket));
        }
        pipes_.push_back(std::move(pipe));
        if (pipes_.back().fd < 0) fail("Cannot open " + path);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    aioDone_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || aioDone_ < 0) fail("Cannot create the carrier's events");
    if (::syscall(SYS_io_setup, static_cast<long>(pipes_.size() + 1), &aio_) != 0) {
        aio_ = 0;
        fail("Cannot set up asynchronous I/O");
    }
}

FunctionFsCarrier::Loop::~Loop() { Close(); }

void FunctionFsCarrier::Loop::Close() {
    // A late answer belongs to the request of this gadget's ep0.
    lateAnswer_.reset();
    if (aio_ != 0) ::syscall(SYS_io_destroy, aio_);
    aio_ = 0;
    for (Pipe& pipe : pipes_) {
        if (pipe.fd >= 0) ::close(pipe.fd);
        pipe.fd = -1;
    }
    for (int* fd : {&ep0_, &wake_, &aioDone_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    gadget_.reset();
}

}  // namespace tamby::sim
