/*
 * Queues events on the head of a handler chain, which is sink_ or, while that is null, this
 * object. Posting reads sink_ once, so a post that races with PushHandler goes to either the old
 * or the new head.
 */
#include "usb/event_handler_ex.h"

namespace Torvin {

CEventHandlerEx::CEventHandlerEx(int id) : id_(id) {}

CEventHandlerEx::~CEventHandlerEx() = default;

void CEventHandlerEx::SetSink(wxEvtHandler* sink) { sink_.store(sink); }

wxEvtHandler* CEventHandlerEx::GetSink() const { return sink_.load(); }

int CEventHandlerEx::GetId() const { return id_; }

wxEvtHandler* CEventHandlerEx::Head() const {
    wxEvtHandler* sink = sink_.load();
    return sink ? sink : const_cast<CEventHandlerEx*>(this);
}

void CEventHandlerEx::PostEvent(wxEvent& event) {
    event.SetId(id_);
    Head()->AddPendingEvent(event);
}

// Ownership passes to the wx queue, which deletes the event after handling it.
void CEventHandlerEx::PostEvent(std::unique_ptr<wxEvent> event) {
    event->SetId(id_);
    Head()->QueueEvent(event.release());
}

void CEventHandlerEx::PushHandler(wxEvtHandler* h) {
    wxEvtHandler* head = Head();
    h->SetNextHandler(head);
    head->SetPreviousHandler(h);
    // Stored last, so that a thread posting meanwhile finds h already linked to the rest of the
    // chain.
    sink_.store(h);
}

bool CEventHandlerEx::RemoveHandler(wxEvtHandler* h) {
    for (wxEvtHandler* cur = Head(); cur; cur = cur->GetNextHandler()) {
        if (cur != h) continue;
        wxEvtHandler* prev = h->GetPreviousHandler();
        wxEvtHandler* next = h->GetNextHandler();
        if (h == sink_.load()) {
            // The chain ends at this handler when it has no sink of its own.
            sink_.store(next == this ? nullptr : next);
            prev = nullptr;
        } else if (prev) {
            prev->SetNextHandler(next);
        }
        if (next) next->SetPreviousHandler(prev);
        // Clearing h's own links keeps it from passing events into a chain it has left.
        h->SetNextHandler(nullptr);
        h->SetPreviousHandler(nullptr);
        return true;
    }
    return false;
}

}  // namespace Torvin
