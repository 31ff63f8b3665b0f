// tamby-update: the updater with the OS image built into it.
#include <wx/app.h>

#include "app/embedded_image.h"
#include "app/image_transfer_app.h"

wxIMPLEMENT_APP_NO_MAIN(CImageTransferApp);

int main(int argc, char** argv) {
    // A program built without an image still starts; the window says that the
    // resource is missing.
    RegisterEmbeddedImage();

    // The user-space USB driver is installed here, before the application
    // starts, so that the window's USB objects find it.

    return wxEntry(argc, argv);
}
