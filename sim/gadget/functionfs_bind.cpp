// The FunctionFS carrier's gadget bound to its controller and unbound: a
// bind that fails is tried again after the delay bind_retry.h gives, a
// bounded number of times; each bind and unbind starts a new connection and
// tells the model. Runs on the carrier's thread.
#include <exception>

#include "sim/gadget/bind_retry.h"
#include "sim/gadget/functionfs_carrier_loop.h"

namespace tamby::sim {

void FunctionFsCarrier::Loop::Connect() {
    if (bound_) return;
    const driver::UsbDeviceDescriptor device = model_->DeviceDescriptor();
    try {
        // The model may have been given a new serial number since the last bind.
        gadget_->SetSerialNumber(Utf8(model_->String(device.iSerialNumber)));
        gadget_->Bind(udc_);
    } catch (const std::exception& error) {
        const std::string line = std::string("cannot plug in: ") + error.what();
        if (const auto delay = BindRetryDelay(++bindFailures_)) {
            Trace(line + "; trying again in " + std::to_string(delay->count()) + " ms");
            connectAt_ = Clock::now() + *delay;
        } else {
            Trace(line + "; gave up after " + std::to_string(bindFailures_) + " attempts");
            bindFailures_ = 0;
        }
        return;
    }
    bindFailures_ = 0;
    bound_ = true;
    ++connection_;
    for (Pipe& pipe : pipes_) pipe.mode = driver::EndpointMode::Normal;
    Trace("plugged in on " + udc_);
    model_->OnConnected(host_);
    if (options_.onPlugged) options_.onPlugged();
}

void FunctionFsCarrier::Loop::Leave(const char* why) {
    if (!bound_) return;
    bound_ = false;
    enabled_ = false;
    ++connection_;
    try {
        gadget_->Unbind();
    } catch (const std::exception& error) {
        Trace(std::string("unbind failed: ") + error.what());
    }
    for (Pipe& pipe : pipes_) pipe.queue.clear();
    late_.clear();
    Trace(std::string("unplugged: ") + why);
    model_->OnDisconnected();
}

}  // namespace tamby::sim
