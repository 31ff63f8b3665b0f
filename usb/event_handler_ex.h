#pragma once

#include <wx/event.h>

#include <atomic>
#include <memory>

namespace Torvin {

// An event handler that forwards work to the GUI thread through queued wx
// events. Events go to the handler's sink (or to the handler itself without
// one); the sink is also the head of a listener chain that PushHandler and
// RemoveHandler maintain through the wx next/previous handler links.
class CEventHandlerEx : public wxEvtHandler {
public:
    explicit CEventHandlerEx(int id);
    ~CEventHandlerEx() override;

    CEventHandlerEx(const CEventHandlerEx&) = delete;
    CEventHandlerEx& operator=(const CEventHandlerEx&) = delete;

    void SetSink(wxEvtHandler* sink);
    wxEvtHandler* GetSink() const;
    int GetId() const;

    // Stamps the event with this handler's id and queues a copy of it on the
    // sink. Safe to call from any thread.
    void PostEvent(wxEvent& event);
    // Same, but queues the given event itself instead of a copy, so that an
    // event carrying a large payload is not copied again.
    void PostEvent(std::unique_ptr<wxEvent> event);

    // Puts h at the head of the listener chain; h becomes the sink.
    void PushHandler(wxEvtHandler* h);
    // Unlinks h from the listener chain; false when h is not in it.
    bool RemoveHandler(wxEvtHandler* h);

private:
    wxEvtHandler* Head() const;

    // Read by worker threads in PostEvent while the GUI thread may push a
    // handler, hence atomic.
    std::atomic<wxEvtHandler*> sink_{nullptr};
    const int id_;
};

}  // namespace Torvin
