// The driver's control codes with whatever buffers a caller passes, over the
// virtual bus to a device whose answers come from the input: every code of
// the driver and unknown ones, input and output buffers of any size (each an
// exact-size allocation), null buffers, control transfers in both directions.

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/device_provider.h"
#include "compat/usb_driver_contract.h"
#include "compat/windows.h"
#include "driver/driver.h"
#include "driver/virtual_bus.h"

namespace {

using namespace tamby::driver;

// The input being run; the bus thread reads the device's answers from it
// while the fuzzing thread waits in DeviceIoControl.
std::mutex g_inputMutex;
FuzzedDataProvider* g_input = nullptr;

class ScriptedDevice final : public VirtualDevice {
public:
    UsbDeviceDescriptor DeviceDescriptor() const override {
        UsbDeviceDescriptor d;
        d.idVendor = kVendorId;
        d.idProduct = 5;
        d.iManufacturer = 1;
        d.iProduct = 2;
        d.iSerialNumber = 3;
        return d;
    }
    std::vector<UsbInterface> Interfaces() const override {
        UsbInterface main;
        main.stringIndex = 4;
        return {main};
    }
    std::optional<std::u16string> String(std::uint8_t) const override {
        std::lock_guard lock(g_inputMutex);
        if (!g_input || g_input->ConsumeBool()) return std::nullopt;
        std::u16string text;
        for (size_t n = g_input->ConsumeIntegralInRange<size_t>(0, 200); n > 0; --n) {
            text.push_back(g_input->ConsumeIntegral<char16_t>());
        }
        return text;
    }
    UsbStatus ControlRequest(const SetupPacket&, std::span<const std::uint8_t> dataOut,
                             std::vector<std::uint8_t>& dataIn) override {
        std::lock_guard lock(g_inputMutex);
        for (uint8_t b : dataOut) sink_ = sink_ + b;
        if (!g_input || g_input->ConsumeBool()) return UsbStatus::Stall;
        dataIn = g_input->ConsumeBytes<uint8_t>(g_input->ConsumeIntegralInRange<size_t>(0, 600));
        return UsbStatus::Ok;
    }
    void OnBulkOut(std::uint8_t, std::span<const std::uint8_t>) override {}
    void OnConnected(VirtualDeviceHost&) override {}
    void OnDisconnected() override {}

private:
    volatile uint64_t sink_ = 0;
};

struct Setup {
    std::shared_ptr<VirtualBus> bus = std::make_shared<VirtualBus>();
    Driver driver{bus};
    std::string path;

    Setup() {
        bus->Plug(std::make_shared<ScriptedDevice>());
        const auto paths = tamby::compat::GetDeviceProvider()->ListInterfaces(kDriverClassGeneric);
        if (paths.size() != 1) __builtin_trap();
        path = paths[0];
    }
};

constexpr DWORD kCodes[] = {IOCTL_REGISTER_EVENT,         IOCTL_UNREGISTER_EVENT,
                            IOCTL_GET_EVENT_DATA,         IOCTL_GET_DRIVER_NAME,
                            IOCTL_GET_MANUFACTURER_INDEX, IOCTL_GET_PRODUCT_INDEX,
                            IOCTL_GET_SERIAL_INDEX,       IOCTL_GET_INTERFACE_STRING_INDEX,
                            IOCTL_GET_INTERFACE_NUMBER,   IOCTL_CONTROL_TRANSFER};

// A buffer of exactly `size` bytes, or none.
std::unique_ptr<uint8_t[]> Buffer(size_t size) {
    return size ? std::make_unique<uint8_t[]>(size) : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup* setup = new Setup;
    FuzzedDataProvider input(data, size);
    {
        std::lock_guard lock(g_inputMutex);
        g_input = &input;
    }
    const HANDLE file = CreateFileA(setup->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) __builtin_trap();
    // An event the caller may register, to go with the handles made up below.
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);

    for (int calls = 0; calls < 16; ++calls) {
        std::unique_lock lock(g_inputMutex);
        if (input.remaining_bytes() == 0) break;
        const DWORD code =
            input.ConsumeBool() ? input.PickValueInArray(kCodes) : input.ConsumeIntegral<DWORD>();
        const auto inSize = input.ConsumeIntegralInRange<DWORD>(0, 520);
        const auto outSize = input.ConsumeIntegralInRange<DWORD>(0, 1100);
        const bool nullIn = input.ConsumeBool() && input.ConsumeBool();
        const bool nullOut = input.ConsumeBool() && input.ConsumeBool();
        std::vector<uint8_t> inBytes = input.ConsumeBytes<uint8_t>(inSize);
        inBytes.resize(inSize);
        if (code == IOCTL_REGISTER_EVENT && inSize >= 4 && input.ConsumeBool()) {
            const auto value = reinterpret_cast<uintptr_t>(event);
            for (int i = 0; i < 4; ++i) inBytes[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        lock.unlock();

        auto in = Buffer(inSize);
        if (inSize) std::copy(inBytes.begin(), inBytes.end(), in.get());
        auto out = Buffer(outSize);
        DWORD returned = 0xDEADBEEF;
        const BOOL ok = DeviceIoControl(file, code, nullIn ? nullptr : in.get(), inSize,
                                        nullOut ? nullptr : out.get(), outSize, &returned, nullptr);
        // What the driver reports lies inside the caller's buffer (after a
        // failure the count means nothing, as on Windows).
        if (ok && returned > outSize) __builtin_trap();
    }
    CloseHandle(file);
    CloseHandle(event);
    std::lock_guard lock(g_inputMutex);
    g_input = nullptr;
    return 0;
}
