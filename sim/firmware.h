#pragma once

#include <cstdint>
#include <optional>

#include "sim/fault_plan.h"
#include "sim/flash_store.h"
#include "sim/tamby_config.h"
#include "sim/transcript.h"

// What the instrument's protocol sides ask of the firmware that runs them.

namespace tamby::sim {

// How to handle one request, once the faults of its step are played.
struct StepAction {
    bool answer = true;                   // false: swallow it (no effect, no answer)
    std::optional<std::uint32_t> result;  // answer with this result, without effect
};

class Firmware {
public:
    // Counts the request, plays its faults and says how to go on.
    virtual StepAction Step(Request request) = 0;

    virtual std::uint32_t RunningMode() const = 0;
    // Whether the update mode offers the display (UI protocol).
    virtual bool DisplayOffered() const = 0;
    // Restarts in `mode`, leaving the bus for the reboot.
    virtual void Reboot(std::uint32_t mode) = 0;
    virtual void SetSerial(std::uint32_t serial) = 0;

    virtual const TambyConfig& Config() const = 0;
    virtual FlashStore& Store() = 0;
    virtual Transcript& Log() = 0;

protected:
    ~Firmware() = default;
};

// Every protocol side answers from a message memory of its own, this large.
inline constexpr std::uint32_t kAnswerMemory = 1024;

}  // namespace tamby::sim
