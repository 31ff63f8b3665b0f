// The FunctionFS carrier's public face: it takes the controller's lock,
// makes the loop and starts the carrier's thread, and turns each call, from
// any thread, into a command for the loop; its end stops the thread and
// waits for it.
#include "sim/gadget/functionfs_carrier.h"

#include <stdexcept>

#include "sim/gadget/functionfs_carrier_loop.h"

namespace tamby::sim {

FunctionFsCarrier::FunctionFsCarrier(std::shared_ptr<driver::VirtualDevice> model,
                                     Options options) {
    udc_ = options.udc.empty() ? ConfigfsGadget::FirstUdc() : options.udc;
    if (!ConfigfsGadget::UdcExists(udc_)) {
        throw std::runtime_error("No USB device controller named '" + udc_ +
                                 "' (see /sys/class/udc)");
    }
    lock_ = std::make_unique<InstanceLock>(PlacesFor(udc_).lockFile, "controller " + udc_);
    loop_ = std::make_unique<Loop>(std::move(model), std::move(options), udc_, *this);
    thread_ = std::thread([this] { loop_->Run(); });
}

FunctionFsCarrier::~FunctionFsCarrier() {
    Post({Command::Kind::Stop});
    thread_.join();
}

void FunctionFsCarrier::Post(Command command) { loop_->Post(std::move(command)); }

void FunctionFsCarrier::Plug() { Post({Command::Kind::Plug}); }

void FunctionFsCarrier::Unplug() { Post({Command::Kind::Unplug}); }

// What the model sends or asks for belongs to the connection it is on: it
// is dropped if that has ended by the time the loop takes it.
void FunctionFsCarrier::QueueBulkInAfter(std::chrono::milliseconds delay,
                                         std::uint8_t interfaceNumber,
                                         std::vector<std::uint8_t> data) {
    Post({Command::Kind::BulkIn, interfaceNumber, std::move(data), delay, loop_->Connection()});
}

void FunctionFsCarrier::QueueInterrupt(std::uint8_t interfaceNumber,
                                       const std::array<std::uint8_t, 16>& packet) {
    Post({Command::Kind::Interrupt,
          interfaceNumber,
          {packet.begin(), packet.end()},
          {},
          loop_->Connection()});
}

void FunctionFsCarrier::Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) {
    Post({Command::Kind::Leave, 0, {}, rejoinAfter, loop_->Connection()});
}

void FunctionFsCarrier::SetEndpointMode(std::uint8_t interfaceNumber, std::uint8_t endpoint,
                                        driver::EndpointMode mode) {
    Post({Command::Kind::Mode, interfaceNumber, {}, {}, loop_->Connection(), endpoint, mode});
}

}  // namespace tamby::sim
