/*
 * Publishes the embedded logo and layout as in-memory files, loads the layout into the global XRC
 * resource and later gives the logo a sharper variant. The handlers come first, then the files,
 * then the load, since each step relies on the one before. AddDoubleSizeLogo decodes the XPM logo
 * with the image handler that InitXrcPanel installs, so it belongs after that call.
 */
#include "app/xrc_panel.h"

#include <wx/bmpbndl.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/statbmp.h>
#include <wx/xrc/xmlres.h>

#include <memory>

#include "app/embedded_data.h"

namespace {

// Makes sure the in-memory file system handler is installed: the probe file
// can only be opened through it.
void EnsureMemoryFileSystem() {
    static const char probe[] = "dummy one";
    // AddFile fills a static store and works without an installed handler; only OpenFile needs
    // one, which makes the open a valid test.
    wxMemoryFSHandler::AddFile("XRC_resource/dummy_file", probe, sizeof probe - 1);
    wxFileSystem fileSystem;
    std::unique_ptr<wxFSFile> opened(fileSystem.OpenFile("memory:XRC_resource/dummy_file"));
    wxMemoryFSHandler::RemoveFile("XRC_resource/dummy_file");
    // The file system takes ownership of the handler, hence the bare new.
    if (!opened) wxFileSystem::AddHandler(new wxMemoryFSHandler);
}

void AddEmbedded(const char* name, EmbeddedData data) {
    wxMemoryFSHandler::AddFile(name, data.bytes, data.size);
}

// Gives an invalid bitmap when decoding fails; callers test it with IsOk.
wxBitmap LoadEmbedded(EmbeddedData data, wxBitmapType type) {
    wxMemoryInputStream stream(data.bytes, data.size);
    wxImage image;
    return image.LoadFile(stream, type) ? wxBitmap(image) : wxBitmap();
}

}  // namespace

void InitXrcPanel() {
    static bool initialised = false;
    if (initialised) return;
    // Set before the work, so a load that fails is not tried again by a later call.
    initialised = true;

    wxXmlResource::Get()->InitAllHandlers();
    wxImage::AddHandler(new wxXPMHandler);
    wxImage::AddHandler(new wxJPEGHandler);

    EnsureMemoryFileSystem();
    // The name has to match the one by which the layout refers to its bitmap, so the two change
    // together.
    AddEmbedded("XRC_resource/xrc_panel$tamby.xpm", EmbeddedLogo());
    AddEmbedded("XRC_resource/xrc_panel$._tamby_gui.xrc", EmbeddedLayout());
    wxXmlResource::Get()->Load("memory:XRC_resource/xrc_panel$._tamby_gui.xrc");
}

void AddDoubleSizeLogo(wxStaticBitmap* logo) {
    if (logo == nullptr) return;
    // InitXrcPanel adds no PNG handler; the lookup avoids a second one when other code or an
    // earlier call has added it.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    const wxBitmap small = LoadEmbedded(EmbeddedLogo(), wxBITMAP_TYPE_XPM);
    const wxBitmap large = LoadEmbedded(EmbeddedLogo2x(), wxBITMAP_TYPE_PNG);
    if (!small.IsOk() || !large.IsOk()) return;  // the layout's logo stays
    // The bundle picks a bitmap by display scale, and the small one sets the logical size, so the
    // layout keeps its dimensions.
    logo->SetBitmap(wxBitmapBundle::FromBitmaps(small, large));
}
