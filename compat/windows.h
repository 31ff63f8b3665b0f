#pragma once

// The Win32 API the program is written against: on Windows the system's own,
// elsewhere the subset in this folder. What this folder adds for other hosts
// lives in headers of its own namespace (window_dispatch.h, device_provider.h,
// resource_registry.h, handle_table.h).

#ifdef _WIN32

#include <windows.h>
// After <windows.h>, which they build on.
#include <dbt.h>
#include <setupapi.h>

// <windows.h> names LoadImageW as LoadImage; the program calls no such
// function, and its own LoadImage (the update engine's) must keep its name in
// every file, whichever of them see the system's header.
#undef LoadImage

#else

#include "compat/close_handle.h"
#include "compat/device_file.h"
#include "compat/format_message.h"
#include "compat/io_completion_port.h"
#include "compat/last_error.h"
#include "compat/local_memory.h"
#include "compat/module_resource.h"
#include "compat/process.h"
#include "compat/setup_api.h"
#include "compat/sync_objects.h"
#include "compat/threads.h"
#include "compat/win_types.h"
#include "compat/window.h"

#endif
