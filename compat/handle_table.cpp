/*
 * Maps handle values to shared kernel objects through one table: a vector of slots and a stack of
 * freed slot indexes, both guarded by the table's mutex. InsertHandle fills a slot, LookupHandle
 * copies the reference out, and RemoveHandle and CloseHandle both go through Remove, which empties
 * the slot and recycles its index.
 */
#include "compat/handle_table.h"

#include <mutex>
#include <vector>

#include "compat/last_error.h"

namespace tamby::compat {
namespace {

struct Table {
    std::mutex mutex;                                  // lock rank 70 (driver/lock_ranks.h)
    std::vector<std::shared_ptr<KernelObject>> slots;  // slot i is handle value 4 * (i + 1)
    std::vector<std::size_t> free;
};

Table& TheTable() {
    static Table table;
    return table;
}

// Null and values that are not multiples of 4 are refused, so the subtraction cannot wrap: 4 gives
// slot 0, 12 gives slot 2. The caller still has to check the slot against the table's size.
bool SlotOf(HANDLE handle, std::size_t& slot) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || value % 4 != 0) return false;
    slot = value / 4 - 1;
    return true;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    std::size_t slot;
    if (!table.free.empty()) {
        slot = table.free.back();
        table.free.pop_back();
        table.slots[slot] = std::move(object);
    } else {
        slot = table.slots.size();
        table.slots.push_back(std::move(object));
    }
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(4 * (slot + 1)));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    Table& table = TheTable();
    std::size_t slot;
    if (!SlotOf(handle, slot)) return nullptr;
    std::lock_guard lock(table.mutex);
    return slot < table.slots.size() ? table.slots[slot] : nullptr;
}

namespace {

std::shared_ptr<KernelObject> Remove(HANDLE handle, bool closableOnly) {
    Table& table = TheTable();
    std::size_t slot;
    if (!SlotOf(handle, slot)) return nullptr;
    std::lock_guard lock(table.mutex);
    if (slot >= table.slots.size() || !table.slots[slot]) return nullptr;
    if (closableOnly && !table.slots[slot]->Closable()) return nullptr;
    // The move below leaves the slot null, which marks it closed, so a second removal stops at the
    // check above and the index is not freed twice.
    table.free.push_back(slot);
    return std::move(table.slots[slot]);
}

}  // namespace

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) { return Remove(handle, false); }

std::size_t OpenHandleCount() {
    Table& table = TheTable();
    std::lock_guard lock(table.mutex);
    return table.slots.size() - table.free.size();
}

}  // namespace tamby::compat

BOOL CloseHandle(HANDLE handle) {
    const auto object = tamby::compat::Remove(handle, true);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Runs after Remove has released the table's mutex; the local reference keeps the object alive
    // for the call.
    object->OnClose();
    return TRUE;
}
