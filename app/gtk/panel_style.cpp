// The panel's style under GTK: white texts, and the button and bar drawn
// through GTK's CSS in the panel's colours.
#include "app/panel_style.h"

#include <gtk/gtk.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/stattext.h>

namespace {

// Against the panel's #b31515: white is 6.9:1 and the disabled label's grey
// 4.8:1; the track is darker than the panel, so that an empty bar still shows
// where it is, and the fill fills the whole 12 pixels.
constexpr const char* kButtonCss = R"(
button {
    background-image: none;
    background-color: #b31515;
    border: 1px solid #ffffff;
    border-radius: 3px;
    box-shadow: none;
    text-shadow: none;
    -gtk-icon-shadow: none;
    color: #ffffff;
}
button:hover { background-color: #8f1010; }
button:active { background-color: #6e0c0c; }
button:disabled { border-color: #d6d6d6; color: #d6d6d6; }
label { color: #ffffff; text-shadow: none; }
label:disabled { color: #d6d6d6; }
)";

constexpr const char* kBarCss = R"(
progressbar trough {
    min-height: 10px;
    min-width: 1px;
    padding: 0;
    border: 1px solid #ffffff;
    border-radius: 0;
    background-image: none;
    background-color: #5c0a0a;
    box-shadow: none;
}
progressbar progress {
    min-height: 10px;
    margin: 0;
    border: none;
    border-radius: 0;
    background-image: none;
    background-color: #ffffff;
    box-shadow: none;
}
)";

// Adds `css` to the widget's own style, above the theme's.
void AddCss(GtkWidget* widget, const char* css) {
    if (widget == nullptr) return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

}  // namespace

void StyleForPanel(wxStaticText* osLine, wxStaticText* statusLine, wxButton* button, wxGauge* bar) {
    for (wxStaticText* text : {osLine, statusLine}) {
        if (text) text->SetForegroundColour(*wxWHITE);
    }
    if (button) {
        GtkWidget* widget = button->GetHandle();
        AddCss(widget, kButtonCss);
        // The label is a widget of its own, which the button's style does not reach.
        if (GTK_IS_BIN(widget)) AddCss(gtk_bin_get_child(GTK_BIN(widget)), kButtonCss);
    }
    if (bar) AddCss(bar->GetHandle(), kBarCss);
}
