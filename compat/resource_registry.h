#pragma once

// Where the program's module resources come from on hosts without them: data
// linked into the program, registered at start-up. On Windows the resources
// are the module's own, from its .rc file.

#include "compat/windows.h"

namespace tamby::compat {

// Adds `size` bytes at `data` as resource (type, name) of the program's module.
// Fails (FALSE, ERROR_INVALID_PARAMETER) on a null name, type or data and when
// the pair is already registered.
BOOL RegisterModuleResource(LPCSTR type, LPCSTR name, LPCVOID data, DWORD size);

// Removes a registered resource; handles issued for it stop working.
// Fails (FALSE) when the pair is not registered.
BOOL UnregisterModuleResource(LPCSTR type, LPCSTR name);

}  // namespace tamby::compat
