#pragma once

#include <memory>

#include "compat/close_handle.h"
#include "compat/win_types.h"

namespace tamby::compat {

// What a handle stands for. Objects live as long as a handle or a running
// operation refers to them.
class KernelObject {
public:
    virtual ~KernelObject() = default;

    // Called once when the last handle of the object is closed.
    virtual void OnClose() {}
    // Whether CloseHandle may close it (windows are destroyed, not closed).
    virtual bool Closable() const { return true; }
};

// The process-wide table. Handle values are small multiples of 4 (as on
// Windows), so they fit the 32-bit fields that carry them; a closed value is
// reused by a later insertion.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Removes the value from the table and returns its object (null if not open).
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);
// How many handle values are open (for leak checks).
std::size_t OpenHandleCount();

// The object behind a handle when it is of type T, otherwise null.
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace tamby::compat
