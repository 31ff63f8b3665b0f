// The accessibility bus's registry knows which events its clients listen
// for, and the toolkit's bridge sends only those. A reader that listens for
// announcements speaks them; one that does not must be told otherwise. The
// registry is read over the accessibility bus, whose address the session
// bus's accessibility service gives (or AT_SPI_BUS_ADDRESS, as the bridge
// reads it). Every call is asynchronous: the window never waits for a bus.
#include "app/gtk/announcement_watch.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr char kRegistry[] = "org.a11y.atspi.Registry";
constexpr char kRegistryPath[] = "/org/a11y/atspi/registry";
constexpr char kAnnouncement[] = "object:announcement";

// Whether a listener registered for `registered` (in lower case) hears
// `event`: each part
// of the registered name, up to its last, matches the event's (an empty or
// shorter name covers more events).
bool Covers(std::string_view registered, std::string_view event) {
    while (!registered.empty()) {
        const size_t r = registered.find(':');
        const size_t e = event.find(':');
        const std::string_view part = registered.substr(0, r);
        if (!part.empty() && part != event.substr(0, e)) return false;
        if (r == std::string_view::npos) return true;
        if (e == std::string_view::npos) return registered.substr(r + 1).empty();
        registered.remove_prefix(r + 1);
        event.remove_prefix(e + 1);
    }
    return true;
}

class Watch {
public:
    bool TakesAnnouncements() const { return takes_; }

    Watch() {
        if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address)
            Connect(address);
        else
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, OnSessionBus, this);
    }

private:
    static void OnSessionBus(GObject*, GAsyncResult* result, gpointer self) {
        GDBusConnection* session = g_bus_get_finish(result, nullptr);
        if (session == nullptr) return;
        g_dbus_connection_call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                               "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, OnAddress, self);
        g_object_unref(session);
    }

    static void OnAddress(GObject* session, GAsyncResult* result, gpointer self) {
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(session), result, nullptr);
        if (reply == nullptr) return;
        const char* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        static_cast<Watch*>(self)->Connect(address);
        g_variant_unref(reply);
    }

    void Connect(const char* address) {
        g_dbus_connection_new_for_address(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, OnConnected, this);
    }

    static void OnConnected(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Watch*>(data);
        self->bus_ = g_dbus_connection_new_for_address_finish(result, nullptr);
        if (self->bus_ == nullptr) return;
        // Any client's listeners coming or going: read them again.
        for (const char* signal : {"EventListenerRegistered", "EventListenerDeregistered"}) {
            g_dbus_connection_signal_subscribe(self->bus_, kRegistry, kRegistry, signal,
                                               kRegistryPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                               OnListenersChanged, self, nullptr);
        }
        self->Ask();
    }

    static void OnListenersChanged(GDBusConnection*, const char*, const char*, const char*,
                                   const char*, GVariant*, gpointer self) {
        static_cast<Watch*>(self)->Ask();
    }

    void Ask() {
        g_dbus_connection_call(bus_, kRegistry, kRegistryPath, kRegistry, "GetRegisteredEvents",
                               nullptr, G_VARIANT_TYPE("(a(ss))"), G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, OnEvents, this);
    }

    static void OnEvents(GObject* bus, GAsyncResult* result, gpointer self) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        if (reply == nullptr) return;
        GVariantIter* events = nullptr;
        g_variant_get(reply, "(a(ss))", &events);
        bool takes = false;
        const char* client = nullptr;
        const char* event = nullptr;
        while (g_variant_iter_loop(events, "(&s&s)", &client, &event)) {
            std::string name(event);
            for (char& c : name) c = g_ascii_tolower(c);
            takes = takes || Covers(name, kAnnouncement);
        }
        g_variant_iter_free(events);
        g_variant_unref(reply);
        static_cast<Watch*>(self)->takes_ = takes;
    }

    GDBusConnection* bus_ = nullptr;
    bool takes_ = false;
};

}  // namespace

bool ReaderTakesAnnouncements() {
    // One watch for the process, for as long as it runs.
    static Watch* const watch = new Watch();
    return watch->TakesAnnouncements();
}
