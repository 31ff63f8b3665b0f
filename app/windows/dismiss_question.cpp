#include "app/dismiss_question.h"

#include <windows.h>
#include <wx/msgdlg.h>

namespace {

struct Search {
    HWND owner;
    HWND found;
};

BOOL CALLBACK FindOwnedDialog(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    if (GetWindow(window, GW_OWNER) != search->owner || lstrcmpA(name, "#32770") != 0) return TRUE;
    search->found = window;
    return FALSE;
}

}  // namespace

void DismissQuestion(wxMessageDialog& question) {
    // The system's message box is not a window of the toolkit's: it is found
    // as the dialog its parent owns on this thread, and answered "No" (a
    // yes/no box has no close button to press).
    wxWindow* parent = question.GetParent();
    if (!parent) return;
    Search search{static_cast<HWND>(parent->GetHWND()), nullptr};
    EnumThreadWindows(GetCurrentThreadId(), &FindOwnedDialog, reinterpret_cast<LPARAM>(&search));
    if (search.found) PostMessageA(search.found, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
}
