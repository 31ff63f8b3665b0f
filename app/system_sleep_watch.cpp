/*
 * Passes logind's sleep signal on as a window message; the subscription and the bus connection
 * live as long as the object that makes them.
 */
#include "app/system_sleep_watch.h"

#include <gio/gio.h>
// GLib and the Win32 subset both define these, with the same values.
#undef TRUE
#undef FALSE

#include "compat/window_dispatch.h"

namespace {

void OnPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer) {
    // g_variant_get below needs a matching type, so a payload other than one boolean is dropped.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    tamby::compat::BroadcastMessage(WM_POWERBROADCAST,
                                    sleeping ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC, 0);
}

}  // namespace

SystemSleepWatch::SystemSleepWatch() {
    // Blocks until the bus answers. With no bus the pointer stays null, and the destructor then
    // has nothing to undo.
    connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (connection_ == nullptr) return;
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &OnPrepareForSleep, nullptr,
        nullptr);
}

SystemSleepWatch::~SystemSleepWatch() {
    if (connection_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_object_unref(connection_);
}
