// tamby-update.exe: the updater on Windows. The maker's driver, the module
// resources and the power broadcasts are the system's, so the program only
// starts the window.
#include <wx/app.h>

#include "app/image_transfer_app.h"

wxIMPLEMENT_APP(CImageTransferApp);
