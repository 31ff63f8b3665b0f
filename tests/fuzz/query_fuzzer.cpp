// The query helpers over a device whose every driver answer comes from the
// input: any length up to the caller's buffer, any byte count claimed, or a
// failure.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compat/device_provider.h"
#include "compat/usb_driver_contract.h"
#include "compat/windows.h"
#include "usb/device_queries.h"

namespace {

// ScriptedFile draws its answers through this pointer because the device is opened once and
// outlives each run, while the input is new every time. Control dereferences it unchecked, so it
// must be set before any query.
FuzzedDataProvider* g_input = nullptr;

class ScriptedFile final : public tamby::compat::DeviceFile {
public:
    DWORD StartRead(void*, DWORD, tamby::compat::TransferDone) override {
        return ERROR_NOT_SUPPORTED;
    }
    DWORD StartWrite(const void*, DWORD, tamby::compat::TransferDone) override {
        return ERROR_NOT_SUPPORTED;
    }
    // Takes from the input, in this order, a failure flag, a length, the bytes and an honesty
    // flag. With outSize 4 it may write 2 bytes and still claim 70000, so a helper cannot rely on
    // the claimed count alone.
    DWORD Control(DWORD, const void* in, DWORD inSize, void* out, DWORD outSize,
                  DWORD& returned) override {
        // The request itself must lie inside what the caller gave.
        if (inSize) g_sink = g_sink + static_cast<const uint8_t*>(in)[inSize - 1];
        // A failure leaves both the buffer and the returned count as the caller set them.
        if (g_input->ConsumeBool()) return ERROR_GEN_FAILURE;
        // The length is capped at outSize, so the copy cannot overrun. Near the end of the input
        // fewer bytes may come than were drawn, hence answer.size() below.
        const std::vector<uint8_t> answer =
            g_input->ConsumeBytes<uint8_t>(g_input->ConsumeIntegralInRange<DWORD>(0, outSize));
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!answer.empty()) std::memcpy(out, answer.data(), answer.size());
        // What the driver claims it returned, true or not.
        returned = g_input->ConsumeBool() ? static_cast<DWORD>(answer.size())
                                          : g_input->ConsumeIntegral<DWORD>();
        return ERROR_SUCCESS;
    }
    void CancelAll() override {}
    void Close() override {}

    // Being volatile, it keeps the compiler from dropping the read of the request's last byte.
    static inline volatile uint64_t g_sink = 0;
};

class ScriptedProvider final : public tamby::compat::DeviceProvider {
public:
    std::vector<std::string> ListInterfaces(const GUID&) override { return {"scripted#0"}; }
    DWORD Open(const std::string&, DWORD,
               std::shared_ptr<tamby::compat::DeviceFile>& file) override {
        file = std::make_shared<ScriptedFile>();
        return ERROR_SUCCESS;
    }
};

HANDLE OpenDevice() {
    // The provider has to be in place before CreateFileA asks for the name.
    tamby::compat::SetDeviceProvider(std::make_shared<ScriptedProvider>());
    return CreateFileA("scripted#0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

volatile uint64_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Torvin::USB;
    // Opened by the first input only and then kept for the whole process.
    static const HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) __builtin_trap();
    FuzzedDataProvider input(data, size);
    g_input = &input;

    static constexpr DWORD kIndexCodes[] = {IOCTL_GET_MANUFACTURER_INDEX, IOCTL_GET_PRODUCT_INDEX,
                                            IOCTL_GET_SERIAL_INDEX,
                                            IOCTL_GET_INTERFACE_STRING_INDEX};
    uint16_t word = 0, vendor = 0, product = 0;
    uint32_t dword = 0;
    std::string text;
    // Each round uses up at least the byte that picks the case, so the loop ends.
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 7)) {
            case 0:
                QueryDeviceDescriptor(device, vendor, product);
                break;
            case 1:
                if (QueryStringDescriptor(device, input.PickValueInArray(kIndexCodes), text) &&
                    text.size() > kStringCapacity) {
                    __builtin_trap();
                }
                break;
            case 2:
                QueryVendorWord(device, input.ConsumeIntegral<uint8_t>(), word);
                break;
            case 3:
                QueryVendorDword(device, input.ConsumeIntegral<uint8_t>(), dword);
                break;
            case 4:
                QueryInterfaceVendorWord(device, input.ConsumeIntegral<uint8_t>(), 0, word);
                break;
            case 5:
                if (QueryInterfaceDescription(device, 0, text) && text.size() > kStringCapacity) {
                    __builtin_trap();
                }
                break;
            case 6:
                if (QueryDriverName(device, text) && text.size() > kStringCapacity)
                    __builtin_trap();
                break;
            case 7:
                QueryInterfaceNumber(device, word);
                break;
        }
        // Using every result in a volatile sum keeps the reads from being optimised away.
        g_sink = g_sink + text.size() + word + dword + vendor + product;
    }
    // The input is a local object, so the pointer must not outlive this call.
    g_input = nullptr;
    return 0;
}
