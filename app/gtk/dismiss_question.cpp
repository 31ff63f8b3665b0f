#include "app/dismiss_question.h"

#include <gtk/gtk.h>
#include <wx/msgdlg.h>

void DismissQuestion(wxMessageDialog& question) {
    // GTK's message box runs its own loop (gtk_dialog_run) while it is
    // shown; a response ends that loop as the window's close button does.
    GtkWidget* widget = question.GetHandle();
    if (widget && GTK_IS_DIALOG(widget)) {
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_DELETE_EVENT);
    }
}
