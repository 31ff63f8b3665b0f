/*
 * Tests an event source that posts events through a chain of listeners to a final sink. The
 * recorders of a test write "name:id" into one shared log, so its order shows the path of an event
 * and the number shows the id it arrived with. Events posted here are delivered by the event loop,
 * so the tests run it with RunUntil before they read the results.
 */
#include "usb/event_handler_ex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/event_loop.h"

namespace {

wxDEFINE_EVENT(EVT_TEST_PROBE, wxThreadEvent);

// A listener that records the events it sees and either consumes or skips them.
class Recorder : public wxEvtHandler {
public:
    Recorder(std::string name, std::vector<std::string>& log, bool consume)
        : name_(std::move(name)), log_(log), consume_(consume) {
        Bind(EVT_TEST_PROBE, &Recorder::OnProbe, this);
    }

private:
    void OnProbe(wxThreadEvent& event) {
        log_.push_back(name_ + ":" + std::to_string(event.GetId()));
        // Skip(true) lets the search go on to the next handler in the chain; a consuming recorder
        // passes false and ends it there.
        event.Skip(!consume_);
    }
    std::string name_;
    // A reference, so the entries of all recorders in a test keep their common order; the vector
    // must outlive them.
    std::vector<std::string>& log_;
    bool consume_;
};

using tamby::test::RunUntil;
using Torvin::CEventHandlerEx;

TEST(EventHandlerEx, EventsTravelTheChainFromTheNewestListenerAndStopWhereConsumed) {
    std::vector<std::string> log;
    Recorder window("window", log, true);
    Recorder older("older", log, false);
    Recorder newer("newer", log, false);
    CEventHandlerEx source(-1);
    source.SetSink(&window);
    source.PushHandler(&older);
    source.PushHandler(&newer);
    EXPECT_EQ(source.GetSink(), &newer);

    wxThreadEvent event(EVT_TEST_PROBE);
    // The source replaces this id with its own: 99 is set here, but the log shows -1, the value
    // given to the constructor.
    event.SetId(99);
    source.PostEvent(event);
    ASSERT_TRUE(RunUntil([&] { return log.size() == 3; }));
    EXPECT_EQ(log, (std::vector<std::string>{"newer:-1", "older:-1", "window:-1"}));

    EXPECT_TRUE(source.RemoveHandler(&newer));
    EXPECT_TRUE(source.RemoveHandler(&older));
    EXPECT_EQ(source.GetSink(), &window);
}

TEST(EventHandlerEx, RemoveHandlerRelinksAroundTheRemovedOne) {
    std::vector<std::string> log;
    Recorder window("window", log, true);
    Recorder a("a", log, false), b("b", log, false), c("c", log, false), stranger("x", log, false);
    CEventHandlerEx source(7);
    source.SetSink(&window);
    source.PushHandler(&a);
    source.PushHandler(&b);
    source.PushHandler(&c);  // chain: c -> b -> a -> window

    EXPECT_FALSE(source.RemoveHandler(&stranger));
    EXPECT_TRUE(source.RemoveHandler(&b));  // from the middle
    // The links of the removed handler must be cleared as well, or it would still point into a
    // chain it has left.
    EXPECT_EQ(b.GetNextHandler(), nullptr);
    EXPECT_EQ(b.GetPreviousHandler(), nullptr);
    EXPECT_EQ(c.GetNextHandler(), &a);
    EXPECT_EQ(a.GetPreviousHandler(), &c);
    EXPECT_FALSE(source.RemoveHandler(&b));  // no longer there

    EXPECT_TRUE(source.RemoveHandler(&c));  // the head
    EXPECT_EQ(source.GetSink(), &a);
    EXPECT_EQ(a.GetPreviousHandler(), nullptr);

    wxThreadEvent event(EVT_TEST_PROBE);
    source.PostEvent(event);
    ASSERT_TRUE(RunUntil([&] { return log.size() == 2; }));
    EXPECT_EQ(log, (std::vector<std::string>{"a:7", "window:7"}));
    EXPECT_TRUE(source.RemoveHandler(&a));
}

TEST(EventHandlerEx, WithoutSinkTheChainEndsAtTheHandlerItself) {
    std::vector<std::string> log;
    Recorder listener("listener", log, false);
    CEventHandlerEx source(3);
    int reachedSource = 0;
    // This handler does not skip, so the event ends at the source, which is the tail of the chain
    // when there is no sink.
    source.Bind(EVT_TEST_PROBE, [&](wxThreadEvent&) { ++reachedSource; });
    source.PushHandler(&listener);
    wxThreadEvent event(EVT_TEST_PROBE);
    source.PostEvent(event);
    ASSERT_TRUE(RunUntil([&] { return reachedSource == 1; }));
    EXPECT_EQ(log, (std::vector<std::string>{"listener:3"}));

    EXPECT_TRUE(source.RemoveHandler(&listener));
    EXPECT_EQ(source.GetSink(), nullptr);
    EXPECT_EQ(source.GetPreviousHandler(), nullptr);
    source.PostEvent(event);
    ASSERT_TRUE(RunUntil([&] { return reachedSource == 2; }));
    EXPECT_EQ(log.size(), 1u);
}

TEST(EventHandlerEx, EventsPostedFromWorkerThreadsArriveOnTheGuiThreadInOrder) {
    std::vector<long> seen;
    wxEvtHandler sink;
    sink.Bind(EVT_TEST_PROBE, [&](wxThreadEvent& e) { seen.push_back(e.GetExtraLong()); });
    CEventHandlerEx source(-1);
    source.SetSink(&sink);
    std::thread worker([&] {
        for (long i = 0; i < 100; ++i) {
            auto event = std::make_unique<wxThreadEvent>(EVT_TEST_PROBE);
            event->SetExtraLong(i);
            source.PostEvent(std::move(event));
        }
    });
    // The test thread is blocked here and runs its loop only afterwards, so the 100 events are
    // posted before the first is recorded and the vector needs no lock.
    worker.join();
    ASSERT_TRUE(RunUntil([&] { return seen.size() == 100; }));
    for (long i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
