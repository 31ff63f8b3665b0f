#pragma once

#include <string>
#include <vector>

#include "compat/windows.h"

namespace Torvin::USB {

// The device interfaces the manager has seen and not yet seen disappear, in
// the order they were found. Paths compare byte for byte.
class CUSBDeviceDriverList {
public:
    virtual ~CUSBDeviceDriverList() = default;

    int Count() const { return static_cast<int>(entries_.size()); }
    const std::string& PathAt(int index) const { return entries_.at(index).path; }
    const GUID& ClassAt(int index) const { return entries_.at(index).interfaceClass; }
    bool Contains(const std::string& path) const;
    // Appends an entry without class and returns its index.
    int Append(const std::string& path);
    void SetClass(int index, const GUID& interfaceClass);
    // Removes the first entry with the path; the others keep their order.
    void Remove(const std::string& path);

private:
    struct Entry {
        std::string path;
        GUID interfaceClass{};
    };
    std::vector<Entry> entries_;
};

}  // namespace Torvin::USB
