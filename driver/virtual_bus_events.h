#pragma once

#include <array>
#include <chrono>
#include <cstdint>

// The virtual bus's measurement record: while the bus records (see
// VirtualBus::RecordEvents), each step of a bulk transfer is kept as one
// event, under the bus's lock, in the order the steps happened.

namespace tamby::driver {

// One timed step of a bulk transfer, kept while the bus records them.
struct BusEvent {
    enum class Kind : std::uint8_t {
        WriteSubmitted,  // the host submitted a bulk-out transfer
        DeviceStart,     // the device model starts handling a bulk-out frame
        DeviceEnd,       // ... and has finished with it
        DataQueued,      // the device model queued bulk-in data
        ReadSubmitted,   // the host submitted a bulk-in transfer
        ReadCompleted,   // a bulk-in transfer completes: its callback is called next
    };
    Kind kind;
    std::chrono::steady_clock::time_point time;
    std::uint32_t bytes = 0;
    std::array<std::uint8_t, 16> head{};  // the first bytes of the data, zero-padded
};

}  // namespace tamby::driver
