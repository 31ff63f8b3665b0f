/*
 * Ties one virtual Tamby to a bus and disconnects it on destruction.
 */
#include "sim/tamby_on_bus.h"

namespace tamby::sim {

TambyOnBus::TambyOnBus(driver::VirtualBus& bus, std::shared_ptr<VirtualTamby> tamby,
                       std::chrono::microseconds latency)
    : bus_(bus), tamby_(std::move(tamby)), latency_(latency) {}

TambyOnBus::~TambyOnBus() { Unplug(); }

void TambyOnBus::Plug() {
    if (tamby_->IsConnected()) return;
    // The rate is set before the instrument joins.
    bus_.SetLinkRate(tamby_->GetConfig().linkRate);
    bus_.Plug(tamby_, latency_);
}

void TambyOnBus::Unplug() {
    tamby_->PullCable();
    // Waits until the bus has handled the departure.
    bus_.Flush();
}

}  // namespace tamby::sim
