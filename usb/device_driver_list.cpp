/*
 * Keeps the found device interfaces in a vector; an entry is appended with a zeroed class, which
 * SetClass fills in later through the index Append returned.
 */
#include "usb/device_driver_list.h"

#include <algorithm>

namespace Torvin::USB {

bool CUSBDeviceDriverList::Contains(const std::string& path) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.path == path; });
}

int CUSBDeviceDriverList::Append(const std::string& path) {
    entries_.push_back({path, GUID{}});
    return Count() - 1;
}

void CUSBDeviceDriverList::SetClass(int index, const GUID& interfaceClass) {
    entries_.at(index).interfaceClass = interfaceClass;
}

// Indexes after the removed entry shift down by one: removing entry 0 makes entry 2 entry 1.
void CUSBDeviceDriverList::Remove(const std::string& path) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.path == path; });
    if (it != entries_.end()) entries_.erase(it);
}

}  // namespace Torvin::USB
