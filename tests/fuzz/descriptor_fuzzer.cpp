// The first-contact report over descriptors and answers from the input: the
// device descriptor, the configuration with everything under it, string
// descriptors and the answer to the largest-message request, read back,
// checked against the device profile and listed.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "driver/descriptor_listing.h"
#include "driver/descriptor_reader.h"
#include "driver/profile_check.h"

using namespace tamby::driver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    DeviceSeen seen;
    const auto device = input.ConsumeBytes<std::uint8_t>(18);
    if (const auto d = ReadDeviceDescriptor(device)) seen.device.descriptor = *d;
    seen.device.configuration =
        input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 4096));
    while (input.remaining_bytes() > 0 && seen.controls.size() < 16) {
        ControlSeen c;
        c.setup.bmRequestType = input.ConsumeBool() ? 0x80 : 0xC0;
        c.setup.bRequest = input.ConsumeBool() ? 6 : 8;
        c.setup.wValue = input.ConsumeIntegral<std::uint16_t>();
        c.status = input.ConsumeBool() ? UsbStatus::Ok : UsbStatus::Stall;
        c.took = std::chrono::microseconds(input.ConsumeIntegral<std::uint32_t>());
        c.answer =
            input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 300));
        seen.controls.push_back(std::move(c));
    }
    if (const auto c = ReadConfiguration(seen.device.configuration)) (void)ChooseInterfaces(*c);
    (void)CheckProfile(seen);
    (void)ListDescriptors(device, seen.device.configuration, nullptr);
    return 0;
}
