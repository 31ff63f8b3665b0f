#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sim/fault_plan.h"

// Faults of a virtual Tamby written as text, for the command lines of the
// demo and the gadget. A fault at a step reads like the fault table:
//
//   xfr-data#3:result=5        the 3rd CReqXfrData is answered with result 5
//   erase:no-answer            no CReqErase is answered (no #N: every one)
//   reboot:stay-in-os-mode     a reboot comes back in the OS mode
//
// and a setting is NAME=VALUE (`link-rate=1216000`). FaultHelp() lists
// them all.

namespace tamby::sim {

struct FaultParse {
    std::optional<Fault> fault;
    std::string error;  // when there is no fault: what is wrong, naming the bad part
};

FaultParse ParseFault(std::string_view text);

// The text that ParseFault reads back as `fault`.
std::string FormatFault(const Fault& fault);

// The notation, every request, fault and setting, and a few examples.
std::string FaultHelp();

}  // namespace tamby::sim
