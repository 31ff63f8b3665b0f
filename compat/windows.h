#pragma once

// The whole Win32 subset the program is written against.

#include "compat/device_file.h"
#include "compat/format_message.h"
#include "compat/handle_table.h"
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
