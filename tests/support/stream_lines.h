#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "usb/factory_callback.h"
#include "usb/stream_callback.h"

namespace tamby::test {

// What the USB manager reports to a factory and a stream, as lines:
// "arrived 0", "removed 0", "error 8", "read 0 5 hello" (code, length, the
// first five bytes), "write 0 5" (code, bytes), "closed". Safe to call from
// the manager's threads.
class StreamLines : public Torvin::USB::IFactoryCallback, public Torvin::USB::IStreamCallback {
public:
    void OnDeviceArrived(std::int8_t slot) override;
    void OnDeviceRemoved(std::int8_t slot) override;
    void OnError(const Torvin::USB::USBResult& result) override;
    void OnInterruptData(const Torvin::USB::USBResult&, const std::uint8_t*, int) override {}
    void OnReadComplete(const Torvin::USB::USBResult& result, const std::uint8_t* data,
                        int length) override;
    void OnWriteComplete(const Torvin::USB::USBResult& result, int bytes, int tag,
                         int transferId) override;
    void OnClosed() override;

    bool Has(const std::string& line);
    long Count(const std::string& line);
    std::vector<std::string> Lines();

private:
    void Add(std::string line);

    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tamby::test
