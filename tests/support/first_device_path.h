#pragma once

#include <string>

namespace tamby::test {

// The path of the first device interface of the driver's generic class, as
// the SetupAPI lists it, once one is listed (the wx event loop runs
// meanwhile); empty if none appears within the event-loop helpers' limit.
std::string FirstDevicePath();

}  // namespace tamby::test
