#pragma once

#include <wx/iconbndl.h>

// The icon group "APPICON": the program's icon in every embedded size.
wxIconBundle LoadAppIcon();
