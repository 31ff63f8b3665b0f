#include "tests/gui/mock_logind.h"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace tamby::gui_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(20);
constexpr int kCallTimeoutMs = 5000;

pid_t Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

void End(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Asks `check` again until it holds or the patience has run out.
template <typename Check>
bool WaitFor(Check check) {
    const auto deadline = Clock::now() + kPatience;
    while (!check()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

MockLogind::MockLogind() { Start(); }

bool MockLogind::Fail(const char* why) {
    error_ = why;
    return false;
}

bool MockLogind::Start() {
    char pattern[] = "/tmp/mock_logind_XXXXXX";
    if (!mkdtemp(pattern)) return Fail("no temporary folder");
    dir_ = pattern;
    address_ = "unix:path=" + dir_ + "/system_bus_socket";
    systemBus_ = std::make_unique<tamby::test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_);

    daemon_ =
        Spawn({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + address_});
    if (daemon_ < 0) return Fail("dbus-daemon did not start");
    const bool connected = WaitFor([&] {
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        return bus_ != nullptr;
    });
    if (!connected) return Fail("no connection to the private bus");

    // The interpreter of Debian's python3-dbusmock, whatever else is on PATH.
    mock_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
    if (mock_ < 0) return Fail("python3 did not start");
    const bool answering = WaitFor([&] {
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        return owned == TRUE || waitpid(mock_, nullptr, WNOHANG) != 0;
    });
    if (!answering) return Fail("python3-dbusmock's logind did not come up");
    if (waitpid(mock_, nullptr, WNOHANG) != 0) {
        mock_ = -1;  // ended already: nothing left to end
        return Fail("python3-dbusmock's logind ended at once");
    }
    return true;
}

MockLogind::~MockLogind() {
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    End(mock_);
    End(daemon_);
    systemBus_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<MockLogind::Inhibitor> MockLogind::Inhibitors() {
    std::vector<Inhibitor> found;
    if (!bus_) return found;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "ListInhibitors", nullptr, G_VARIANT_TYPE("(a(ssssuu))"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, nullptr);
    if (!reply) return found;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ssssuu))", &iter);
    const gchar *what, *who, *why, *mode;
    guint32 uid, pid;
    while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
        found.push_back({what, who, why, mode});
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
}

}  // namespace tamby::gui_test
