/*
 * Takes and releases logind's inhibitor lock through a chain of asynchronous GIO calls. The first
 * request connects to the system bus, the connection's callback asks for the lock, and that call's
 * callback stores the descriptor that stands for it. The wish and the progress are kept apart:
 * wanted_ is the caller's latest word, pending_ says that a step is under way, and each callback
 * checks wanted_ again before it goes on or keeps the lock.
 */
#include "app/sleep_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <wx/log.h>

namespace {

constexpr const char* kWhat = "sleep:shutdown";
constexpr const char* kWho = "Sorvel Tamby OS Update";
constexpr const char* kWhy = "Updating the instrument's OS";
constexpr const char* kMode = "block";
// logind answers at once; a bus that does not is not waited for longer.
constexpr int kCallTimeoutMs = 10000;

void TraceNoLock(const GError* error) {
    wxLogTrace("usb", "No sleep and shutdown inhibitor lock could be taken: %s",
               error ? error->message : "no system bus");
}

bool Cancelled(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

SleepInhibitor::SleepInhibitor() : cancellable_(g_cancellable_new()) {}

SleepInhibitor::~SleepInhibitor() {
    // Callbacks still on their way find the cancellation and leave this be.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    Release();
    if (bus_) {
        g_dbus_connection_close(bus_, nullptr, nullptr, nullptr);
        g_object_unref(bus_);
    }
}

// While a step is pending only the wish changes, so hold, release, hold during one connection
// attempt still leads to a single Inhibit call. After a failure pending_ is false again, and the
// next Hold(true) tries anew, reusing the connection if there is one.
void SleepInhibitor::Hold(bool hold) {
    wanted_ = hold;
    if (!hold) {
        Release();
    } else if (fd_ < 0 && !pending_) {
        if (bus_) {
            Inhibit();
        } else {
            Connect();
        }
    }
}

void SleepInhibitor::Connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) {
        TraceNoLock(error);
        g_error_free(error);
        return;
    }
    // Set only once an address is found: a failed lookup leaves the way open for a later
    // Hold(true).
    pending_ = true;
    // A connection of its own: closed with this object, whatever else in the
    // program uses the system bus.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_, &SleepInhibitor::OnConnected, this);
    g_free(address);
}

void SleepInhibitor::OnConnected(GObject*, GAsyncResult* result, void* self) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    // Tested before self is touched, because after a cancellation the object may already be gone.
    if (Cancelled(error)) {
        g_error_free(error);
        return;
    }
    auto* inhibitor = static_cast<SleepInhibitor*>(self);
    inhibitor->pending_ = false;
    if (!bus) {
        TraceNoLock(error);
        g_error_free(error);
        return;
    }
    inhibitor->bus_ = bus;
    if (inhibitor->wanted_) inhibitor->Inhibit();
}

// Needs bus_ to be set. The reply type "(h)" is a handle: an index into the descriptor list that
// comes with the message, not a descriptor itself.
void SleepInhibitor::Inhibit() {
    pending_ = true;
    g_dbus_connection_call_with_unix_fd_list(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", kWhat, kWho, kWhy, kMode), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, cancellable_, &SleepInhibitor::OnInhibited,
        this);
}

void SleepInhibitor::OnInhibited(GObject* source, GAsyncResult* result, void* self) {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                      &fds, result, &error);
    if (Cancelled(error)) {
        g_error_free(error);
        return;
    }
    auto* inhibitor = static_cast<SleepInhibitor*>(self);
    inhibitor->pending_ = false;
    int fd = -1;
    if (reply && fds) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        fd = g_unix_fd_list_get(fds, index, &error);  // a copy of our own
    } else if (reply) {
        error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the reply carried no lock");
    }
    if (reply) g_variant_unref(reply);
    // Freeing the list closes its own descriptors; the duplicate in fd stays open and keeps the
    // lock.
    if (fds) g_object_unref(fds);
    if (fd < 0) {
        TraceNoLock(error);
        if (error) g_error_free(error);
        return;
    }
    inhibitor->fd_ = fd;
    wxLogTrace("usb", "Holding the sleep and shutdown inhibitor lock");
    // The update ended while the lock was on its way.
    if (!inhibitor->wanted_) inhibitor->Release();
}

// Closing the descriptor is what gives the lock back to logind. The -1 makes a repeated call
// harmless and lets Hold ask again.
void SleepInhibitor::Release() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    wxLogTrace("usb", "Released the sleep and shutdown inhibitor lock");
}
