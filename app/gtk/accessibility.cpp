// How a reader reads the window under GTK: through ATK, which GTK's bridge
// takes to the accessibility bus.
#include "app/accessibility.h"

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

namespace {

// What a reader is told about the parts that say nothing by themselves.
constexpr char kLogoName[] = "Sorvel Tamby";
constexpr char kOSLineDescription[] = "The OS this program carries";
constexpr char kBarName[] = "Update progress";

AtkObject* AccessibleOf(wxWindow* window) {
    return window ? gtk_widget_get_accessible(window->GetHandle()) : nullptr;
}

const gchar* ApplicationName(AtkObject*) { return g_get_application_name(); }

gboolean AnswerNoOnEscape(GtkWidget* dialog, GdkEventKey* key, gpointer) {
    if (key->keyval != GDK_KEY_Escape) return FALSE;
    if (gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO) == nullptr)
        return FALSE;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    return TRUE;
}

gboolean CloseOnEscapeKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer window) {
    static_cast<wxWindow*>(window)->Close();
    return TRUE;
}

// Runs as any widget is mapped; sees to the message boxes among them.
gboolean OnWidgetMapped(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    GObject* widget = static_cast<GObject*>(g_value_get_object(&params[0]));
    if (!GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
    if (const char* caption = gtk_window_get_title(GTK_WINDOW(widget)))
        atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(widget)), caption);
    g_signal_connect(widget, "key-press-event", G_CALLBACK(AnswerNoOnEscape), nullptr);
    return TRUE;
}

}  // namespace

void NameProgramForDesktop(const char* id, const wxString& name) {
    // GTK takes the Wayland application id, and the X11 instance name, from
    // the program name; the X11 class (the desktop entry's StartupWMClass)
    // from the program class.
    const wxScopedCharBuffer utf8 = name.utf8_str();
    g_set_prgname(id);
    g_set_application_name(utf8.data());
    gdk_set_program_class(utf8.data());
    // A reader names the program after its accessible root, which GTK names
    // after the program name; the one root of the process takes the
    // application name instead.
    if (AtkObject* root = atk_get_root()) ATK_OBJECT_GET_CLASS(root)->get_name = ApplicationName;
    wxTheApp->SetClassName(name);
}

void DescribeWindowParts(wxStaticBitmap* logo, wxStaticText* osLine, wxStaticText* statusLine,
                         wxGauge* bar) {
    if (AtkObject* object = AccessibleOf(logo)) atk_object_set_name(object, kLogoName);
    if (AtkObject* object = AccessibleOf(osLine))
        atk_object_set_description(object, kOSLineDescription);
    if (AtkObject* object = AccessibleOf(statusLine)) {
        atk_object_set_role(object, ATK_ROLE_STATUSBAR);
    }
    if (AtkObject* object = AccessibleOf(bar)) atk_object_set_name(object, kBarName);
}

void SetStatusText(wxStaticText* line, const wxString& text) {
    const int width = line->GetMinSize().GetWidth();
    // One label change per text. GTK wraps the label at the width it is
    // given, so the text keeps no line breaks; the line needs the height of
    // the text laid out at that width.
    if (line->GetLabel() != text) line->SetLabel(text);
    PangoLayout* layout = gtk_widget_create_pango_layout(line->GetHandle(), text.utf8_str());
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    int height = 0;
    pango_layout_get_pixel_size(layout, nullptr, &height);
    g_object_unref(layout);
    line->SetMinSize(wxSize(width, height));
    line->GetParent()->Layout();
}

void CloseOnEscape(wxWindow* window) {
    // A key of the window's own, which works while no control has the focus
    // (the button is disabled during an update) and after a focused control
    // has left Escape alone.
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_accel_group_connect(keys, GDK_KEY_Escape, GdkModifierType(0), GtkAccelFlags(0),
                            g_cclosure_new(G_CALLBACK(CloseOnEscapeKey), window, nullptr));
    gtk_window_add_accel_group(GTK_WINDOW(window->GetHandle()), keys);
    g_object_unref(keys);
}

void InstallMessageBoxKeys() {
    static const bool installed = [] {
        g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, OnWidgetMapped,
                                   nullptr, nullptr);
        return true;
    }();
    (void)installed;
}
