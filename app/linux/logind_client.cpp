/*
 * Holds a logind inhibitor lock against sleep and shutdown while one is wanted, and passes
 * logind's sleep signal on as a power broadcast. A thread with its own GLib context owns the bus
 * connection and the lock's descriptor; Hold only stores wanted_ and queues Sync there. Connecting
 * and locking are asynchronous, so their callbacks look at wanted_ again when they finish. A
 * failure is traced and leaves the program without the lock. The destructor ends the loop, and Run
 * then cleans up on the same thread.
 */
#include "app/linux/logind_client.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/log.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>
// GLib and the Win32 subset both define these, with the same values.
#undef TRUE
#undef FALSE

#include "compat/window_dispatch.h"

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kWhat = "sleep:shutdown";
constexpr const char* kWho = "Sorvel Tamby OS Update";
constexpr const char* kWhy = "Updating the instrument's OS";
constexpr const char* kMode = "block";
// logind answers at once; a bus that does not is not waited for longer.
constexpr int kCallTimeoutMs = 10000;

bool Cancelled(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = 0;
    g_variant_get(parameters, "(b)", &sleeping);
    tamby::compat::BroadcastMessage(WM_POWERBROADCAST,
                                    sleeping ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC, 0);
}

}  // namespace

// What the client's thread traces. wxLog is the GUI thread's (its own locks
// are made there, out of the sanitizers' sight), so the lines wait here and
// the GUI thread writes them: when woken for them, and at the latest when
// the client goes.
class LogindTrace {
public:
    void Add(std::string line) {
        {
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
        }
    }
    // The lines are swapped out under the lock and logged without it, so Add never waits for
    // wxLog. With three lines added before the first wake, that one writes all three and the next
    // two find none.
    void Write() {
        std::vector<std::string> lines;
        {
            std::lock_guard lock(mutex_);
            lines.swap(lines_);
        }
        for (const std::string& line : lines) wxLogTrace("usb", "%s", line.c_str());
    }

private:
    std::mutex mutex_;  // lock rank 70 (driver/lock_ranks.h)
    std::vector<std::string> lines_;
};

namespace {

// On the client's thread: the line goes to the GUI thread.
void Trace(const std::shared_ptr<LogindTrace>& trace, std::string line) {
    // Added before the wake, so the wake finds it; the queued call shares ownership of the trace
    // and may run after the client has gone.
    trace->Add(std::move(line));
    if (wxTheApp) wxTheApp->CallAfter([trace] { trace->Write(); });
}

}  // namespace

std::unique_ptr<IPowerGuard> CreatePowerGuard() { return std::make_unique<LogindClient>(); }

// Run uses the other members at once, so thread_ has to be declared after them: members are
// initialised in declaration order, whatever the order of this list.
LogindClient::LogindClient()
    : context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, 0)),
      cancellable_(g_cancellable_new()),
      trace_(std::make_shared<LogindTrace>()),
      thread_(&LogindClient::Run, this) {}

LogindClient::~LogindClient() {
    // Queued rather than called directly: a g_main_loop_quit that came before g_main_loop_run
    // would be lost, and the join below would wait for good.
    g_main_context_invoke(context_, &LogindClient::Quit, this);
    thread_.join();
    trace_->Write();
    g_object_unref(cancellable_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// The wish is stored first, then looked at on the client's thread. After Hold(true) and
// Hold(false) in quick succession both Syncs may find false, and no lock is asked for.
void LogindClient::Hold(bool hold) {
    wanted_ = hold;
    g_main_context_invoke(context_, &LogindClient::Sync, this);
}

void LogindClient::Run() {
    // GIO delivers the results and signals of calls begun on this thread to this context, so the
    // callbacks run here too.
    g_main_context_push_thread_default(context_);
    Connect();
    g_main_loop_run(loop_);
    // Callbacks still on their way find the cancellation and leave this be.
    g_cancellable_cancel(cancellable_);
    while (g_main_context_iteration(context_, 0)) {
    }
    Release();
    // bus_ is set only in OnConnected, which subscribes at once, so subscription_ is valid
    // whenever bus_ is.
    if (bus_) {
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        bus_ = nullptr;
    }
    g_main_context_pop_thread_default(context_);
}

int LogindClient::Quit(void* self) {
    g_main_loop_quit(static_cast<LogindClient*>(self)->loop_);
    return G_SOURCE_REMOVE;
}

// Repeating a wish does nothing: an open fd_ or a call still in flight (inhibiting_, connecting_)
// stops a second attempt. After a failure these are clear again, so the next Hold(true) tries
// anew.
int LogindClient::Sync(void* self) {
    auto* client = static_cast<LogindClient*>(self);
    // Ending: the release follows, and nothing new is begun.
    if (g_cancellable_is_cancelled(client->cancellable_)) return G_SOURCE_REMOVE;
    if (!client->wanted_) {
        client->Release();
    } else if (client->fd_ < 0 && !client->inhibiting_) {
        if (client->bus_) {
            client->Inhibit();
        } else if (!client->connecting_) {
            client->Connect();
        }
    }
    return G_SOURCE_REMOVE;
}

void LogindClient::Connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        TraceNoLock(error);
        g_error_free(error);
        return;
    }
    connecting_ = true;
    // A connection of its own: closed with this client, whatever else in the
    // program uses the system bus.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_, &LogindClient::OnConnected, this);
    g_free(address);
}

void LogindClient::OnConnected(GObject*, GAsyncResult* result, void* self) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    // Checked before self is used: a cancelled call means the client is ending.
    if (Cancelled(error)) {
        g_error_free(error);
        return;
    }
    auto* client = static_cast<LogindClient*>(self);
    client->connecting_ = false;
    if (!bus) {
        client->TraceNoLock(error);
        g_error_free(error);
        return;
    }
    client->bus_ = bus;
    client->Follow();
    // Sync begins nothing while a connection is being made, so a wish from that time is met here.
    if (client->wanted_) client->Inhibit();
}

void LogindClient::Follow() {
    subscription_ = g_dbus_connection_signal_subscribe(bus_, kLogind, kManager, "PrepareForSleep",
                                                       kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &OnPrepareForSleep, nullptr, nullptr);
}

void LogindClient::Inhibit() {
    inhibiting_ = true;
    g_dbus_connection_call_with_unix_fd_list(bus_, kLogind, kPath, kManager, "Inhibit",
                                             g_variant_new("(ssss)", kWhat, kWho, kWhy, kMode),
                                             G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
                                             kCallTimeoutMs, nullptr, cancellable_,
                                             &LogindClient::OnInhibited, this);
}

void LogindClient::OnInhibited(GObject* source, GAsyncResult* result, void* self) {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                      &fds, result, &error);
    if (Cancelled(error)) {
        g_error_free(error);
        return;
    }
    auto* client = static_cast<LogindClient*>(self);
    client->inhibiting_ = false;
    int fd = -1;
    if (reply && fds) {
        // The h in the reply is an index into the descriptor list, not the descriptor itself.
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        fd = g_unix_fd_list_get(fds, index, &error);  // a copy of our own
    } else if (reply) {
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the reply carried no lock");
    }
    if (reply) g_variant_unref(reply);
    // This closes the list's own descriptors; the copy in fd keeps the lock alive.
    if (fds) g_object_unref(fds);
    if (fd < 0) {
        client->TraceNoLock(error);
        if (error) g_error_free(error);
        return;
    }
    client->fd_ = fd;
    Trace(client->trace_, "Holding the sleep and shutdown inhibitor lock");
    // The update ended while the lock was on its way.
    if (!client->wanted_) client->Release();
}

// The lock lasts as long as its descriptor is open, so closing it is the whole release and needs
// no bus. Without a lock this does nothing, so callers need not ask.
void LogindClient::Release() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    Trace(trace_, "Released the sleep and shutdown inhibitor lock");
}

void LogindClient::TraceNoLock(const GError* error) {
    Trace(trace_, std::string("No sleep and shutdown inhibitor lock could be taken: ") +
                      (error ? error->message : "no system bus"));
}
