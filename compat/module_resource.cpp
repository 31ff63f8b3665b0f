#include "compat/module_resource.h"

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compat/last_error.h"
#include "compat/process.h"
#include "compat/resource_registry.h"

namespace {

// A resource name or type: an integer id or an upper-cased string.
using Key = std::variant<WORD, std::string>;

Key MakeKey(LPCSTR name) {
    if (IS_INTRESOURCE(name)) return static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    std::string text(name);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

struct Entry {
    Key type;
    Key name;
    LPCVOID data;
    DWORD size;
    bool registered;
};

// Found resources and loaded resources get handles from separate ranges so
// that one is never taken for the other. Entries are never reused: a handle
// of an unregistered resource stays invalid.
constexpr ULONG_PTR kFoundBase = 0x1000;
constexpr ULONG_PTR kLoadedBase = 0x2000;
constexpr std::size_t kMaxEntries = kLoadedBase - kFoundBase;

std::mutex registryMutex;  // lock rank 70 (driver/lock_ranks.h)
std::vector<Entry> registry;

HANDLE MakeHandle(ULONG_PTR base, std::size_t index) {
    return reinterpret_cast<HANDLE>(base + index);
}

// The registered entry a handle of the given range names, or nullopt.
std::optional<std::size_t> EntryOf(HANDLE handle, ULONG_PTR base) {
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    if (value < base || value - base >= registry.size()) return std::nullopt;
    const std::size_t index = value - base;
    if (!registry[index].registered) return std::nullopt;
    return index;
}

std::optional<std::size_t> Lookup(const Key& type, const Key& name) {
    for (std::size_t i = 0; i < registry.size(); ++i) {
        const Entry& e = registry[i];
        if (e.registered && e.type == type && e.name == name) return i;
    }
    return std::nullopt;
}

// Resources live in the program's own module: named by null, as the
// resource calls allow, or by the handle GetModuleHandleA(nullptr) gives.
bool IsProgramModule(HMODULE module) {
    return module == nullptr || module == GetModuleHandleA(nullptr);
}

}  // namespace

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    if (!IsProgramModule(module)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    if (name == nullptr || type == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const Key typeKey = MakeKey(type);
    const Key nameKey = MakeKey(name);
    std::lock_guard lock(registryMutex);
    if (auto index = Lookup(typeKey, nameKey)) return MakeHandle(kFoundBase, *index);
    bool typeKnown = false;
    for (const Entry& e : registry) typeKnown = typeKnown || (e.registered && e.type == typeKey);
    SetLastError(typeKnown ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
    std::lock_guard lock(registryMutex);
    auto index = EntryOf(resource, kFoundBase);
    if (!IsProgramModule(module) || !index) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return MakeHandle(kLoadedBase, *index);
}

LPVOID LockResource(HGLOBAL loaded) {
    std::lock_guard lock(registryMutex);
    auto index = EntryOf(loaded, kLoadedBase);
    if (!index) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // Resource data is read-only; the Win32 signature hands it out as LPVOID.
    return const_cast<LPVOID>(registry[*index].data);
}

DWORD SizeofResource(HMODULE module, HRSRC resource) {
    std::lock_guard lock(registryMutex);
    auto index = EntryOf(resource, kFoundBase);
    if (!IsProgramModule(module) || !index) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return registry[*index].size;
}

namespace tamby::compat {

BOOL RegisterModuleResource(LPCSTR type, LPCSTR name, LPCVOID data, DWORD size) {
    if (type == nullptr || name == nullptr || data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Key typeKey = MakeKey(type);
    Key nameKey = MakeKey(name);
    std::lock_guard lock(registryMutex);
    if (Lookup(typeKey, nameKey) || registry.size() >= kMaxEntries) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    registry.push_back({std::move(typeKey), std::move(nameKey), data, size, true});
    return TRUE;
}

BOOL UnregisterModuleResource(LPCSTR type, LPCSTR name) {
    if (type == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const Key typeKey = MakeKey(type);
    const Key nameKey = MakeKey(name);
    std::lock_guard lock(registryMutex);
    auto index = Lookup(typeKey, nameKey);
    if (!index) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return FALSE;
    }
    registry[*index].registered = false;
    return TRUE;
}

}  // namespace tamby::compat
