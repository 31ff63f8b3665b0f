/*
 * Holds the process-wide device provider under a mutex; callers get their own shared_ptr, so a
 * provider replaced during a call lives until that call ends.
 */
#include "compat/device_provider.h"

#include <mutex>

namespace tamby::compat {
namespace {

std::mutex providerMutex;  // lock rank 70 (driver/lock_ranks.h)
std::shared_ptr<DeviceProvider> installedProvider;

}  // namespace

void SetDeviceProvider(std::shared_ptr<DeviceProvider> provider) {
    std::lock_guard lock(providerMutex);
    installedProvider = std::move(provider);
}

std::shared_ptr<DeviceProvider> GetDeviceProvider() {
    std::lock_guard lock(providerMutex);
    return installedProvider;
}

}  // namespace tamby::compat
