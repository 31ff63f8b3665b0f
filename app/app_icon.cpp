/*
 * Decodes the embedded PNGs into one icon bundle, registering wxWidgets' PNG handler first when
 * none is present yet.
 */
#include "app/app_icon.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/mstream.h>

#include "app/embedded_data.h"

wxIconBundle LoadAppIcon() {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxIconBundle icons;
    for (int size : kAppIconSizes) {
        const EmbeddedData png = EmbeddedIcon(size);
        wxMemoryInputStream stream(png.bytes, png.size);
        wxImage image;
        // A size that does not decode is left out of the bundle.
        if (!image.LoadFile(stream, wxBITMAP_TYPE_PNG)) continue;
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(image));
        icons.AddIcon(icon);
    }
    return icons;
}
