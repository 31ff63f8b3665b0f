// The status line told to a screen reader through ATK, which GTK's bridge
// takes to the accessibility bus.
#include "app/status_speech.h"

#include <gtk/gtk.h>
#include <wx/stattext.h>
#include <wx/toplevel.h>

#include <deque>

#include "app/gtk/announcement_watch.h"

namespace {

// A notification as readers know them: its name is its text, and it is on
// the screen (a reader takes no news from an object without a state).
struct TambyNotification {
    AtkObject parent;
};
struct TambyNotificationClass {
    AtkObjectClass parent;
};

G_DEFINE_TYPE(TambyNotification, tamby_notification, ATK_TYPE_OBJECT)

AtkStateSet* NotificationStates(AtkObject* object) {
    AtkStateSet* states = ATK_OBJECT_CLASS(tamby_notification_parent_class)->ref_state_set(object);
    for (AtkStateType state : {ATK_STATE_ENABLED, ATK_STATE_VISIBLE, ATK_STATE_SHOWING})
        atk_state_set_add_state(states, state);
    return states;
}

void tamby_notification_class_init(TambyNotificationClass* type) {
    ATK_OBJECT_CLASS(type)->ref_state_set = NotificationStates;
}

void tamby_notification_init(TambyNotification*) {}

// How many of the last notifications stay alive for a reader that reads
// them late; a newer one never renames an older one under the reader.
constexpr size_t kNotificationsKept = 8;

}  // namespace

struct CStatusSpeech::Impl {
    wxTopLevelWindow* window = nullptr;
    wxStaticText* line = nullptr;
    // The line's accessible, and ours beside it: a notification that
    // appears, named after the text, for each text told. GTK's label has no
    // children; a notification names the line as its parent, so a reader
    // finds it within the status line.
    AtkObject* lineAccessible = nullptr;
    std::deque<AtkObject*> notifications;
    // What the line shows until the window is first active.
    wxString beforeActive;
    bool beenActive = false;
    // The text to tell when the toolkit is idle, and the idle call.
    wxString pending;
    guint idle = 0;

    bool LineHasFocus() const { return gtk_widget_has_focus(line->GetHandle()); }

    void Speak(const wxString& text) {
        if (LineHasFocus()) return;  // the reader reads the focused line's changes itself
        const wxScopedCharBuffer utf8 = text.utf8_str();
        if (ReaderTakesAnnouncements()) {
            g_signal_emit_by_name(lineAccessible, "announcement", utf8.data());
            return;
        }
        auto* notification = ATK_OBJECT(g_object_new(tamby_notification_get_type(), nullptr));
        atk_object_set_role(notification, ATK_ROLE_NOTIFICATION);
        atk_object_set_parent(notification, lineAccessible);
        atk_object_set_name(notification, utf8.data());
        atk_object_notify_state_change(notification, ATK_STATE_SHOWING, TRUE);
        notifications.push_back(notification);
        if (notifications.size() > kNotificationsKept) {
            g_object_unref(notifications.front());
            notifications.pop_front();
        }
    }

    // After the news of the event being handled: GTK tells a reader of a
    // moved focus when it is idle, and this runs when that is done, so the
    // text is told last and not cut off. Of texts shown meanwhile, the last.
    void SpeakAfter(const wxString& text) {
        pending = text;
        if (idle == 0) idle = g_idle_add_full(G_PRIORITY_LOW, SpeakPending, this, nullptr);
    }

    static gboolean SpeakPending(gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->idle = 0;
        impl->Speak(impl->pending);
        return G_SOURCE_REMOVE;
    }

    void CancelPending() {
        if (idle != 0) g_source_remove(idle);
        idle = 0;
    }

    // The line takes the focus: a reader reads it out, at once, and the
    // keys have a place to be (those it leaves alone, Escape among them, go
    // on to the window). A label takes the focus only when its text can be
    // selected, and then moves its caret first, which a reader takes for the
    // focus's news and does not read; so the line, not selectable, takes the
    // focus as any widget does.
    void Focus() {
        GtkWidget* widget = line->GetHandle();
        gtk_widget_set_can_focus(widget, TRUE);
        GTK_WIDGET_CLASS(g_type_class_peek(GTK_TYPE_WIDGET))->grab_focus(widget);
    }

    void OnActivate(wxActivateEvent& event) {
        event.Skip();
        if (!event.GetActive() || beenActive) return;
        beenActive = true;
        if (!beforeActive.empty()) SpeakAfter(beforeActive);
    }
};

CStatusSpeech::CStatusSpeech(wxTopLevelWindow* window, wxStaticText* line)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->window = window;
    m_impl->line = line;
    m_impl->lineAccessible = gtk_widget_get_accessible(line->GetHandle());
    window->Bind(wxEVT_ACTIVATE, &Impl::OnActivate, m_impl.get());
    // The registry's answer is on its way before the first text.
    ReaderTakesAnnouncements();
}

CStatusSpeech::~CStatusSpeech() {
    m_impl->window->Unbind(wxEVT_ACTIVATE, &Impl::OnActivate, m_impl.get());
    m_impl->CancelPending();
    for (AtkObject* notification : m_impl->notifications) g_object_unref(notification);
}

void CStatusSpeech::Tell(const wxString& text, bool failure) {
    Impl& impl = *m_impl;
    if (failure) {
        impl.beforeActive.clear();
        impl.CancelPending();
        impl.Focus();
        // In a window that is not active the focus is news only once the
        // user comes back to it; the failure is news now.
        if (!impl.window->IsActive()) impl.Speak(text);
        return;
    }
    if (!impl.beenActive && !impl.window->IsActive()) {
        impl.beforeActive = text;
        return;
    }
    impl.SpeakAfter(text);
}
