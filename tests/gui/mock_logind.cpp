/*
 * Runs a private D-Bus system bus with a mocked logind on it, so that tests can see which
 * inhibitor locks a program holds without touching the real service. Start makes a folder for the
 * socket, points the environment at it, starts the daemon, connects, and then starts the mock;
 * each step relies on the one before. A failed step leaves its reason in error_ and whatever was
 * started to the destructor, which undoes it all in reverse.
 */
#include "tests/gui/mock_logind.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace tamby::gui_test {
namespace {

constexpr int kPatienceMs = 20000;
constexpr int kEndMs = 5000;
constexpr int kCallTimeoutMs = 5000;

// Starts `args`; with `outFd` >= 0 the child gets the write end of a new pipe
// as that descriptor and `*readEnd` the other end.
pid_t Spawn(std::vector<std::string> args, int outFd = -1, int* readEnd = nullptr) {
    // posix_spawnp wants writable strings and a closing null pointer. The entries point into
    // `args`, a copy of the caller's list that lives until the call is over.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) {
        // Both ends close themselves in the child when it executes; the copy made by dup2 does not
        // inherit that flag, so only `outFd` stays open there.
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, fds[1], outFd);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (outFd >= 0) {
        // The parent has to give up its write end, or a reader would not see the end of the file
        // when the child dies.
        close(fds[1]);
        if (rc == 0) *readEnd = fds[0];
        else close(fds[0]);
    }
    return rc == 0 ? pid : -1;
}

// A descriptor that becomes readable when `pid` ends.
int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Asks the process to end, waits up to five seconds and then forces it. Without a process
// descriptor there is nothing to wait on, so it is killed at once.
void End(pid_t pid) {
    // To kill(), 0 means the whole process group and -1 every process it may signal, so a child
    // that was never started must stop here.
    if (pid <= 0) return;
    const int fd = PidFd(pid);
    kill(pid, SIGTERM);
    pollfd ended{fd, POLLIN, 0};
    if (fd < 0 || poll(&ended, 1, kEndMs) != 1) kill(pid, SIGKILL);
    if (fd >= 0) close(fd);
    // Collects the exit status, so that no zombie remains.
    waitpid(pid, nullptr, 0);
}

// The first line a child writes on `fd`, or "" when it writes none in time.
std::string ReadLine(int fd) {
    std::string line;
    pollfd readable{fd, POLLIN, 0};
    char c = 0;
    while (poll(&readable, 1, kPatienceMs) == 1 && read(fd, &c, 1) == 1 && c != '\n') line += c;
    // Only a line that ended in a newline counts; one cut off by the end of the file or by silence
    // is dropped. The time limit applies to each byte, not to the whole line.
    return c == '\n' ? line : std::string();
}

bool NameOwned(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    // Stays false when the call fails, so an unreachable bus looks like a name without an owner.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned == TRUE;
}

// Waits until `name` has an owner on `bus` (true), or `pid` ends or the
// patience runs out (false): on the bus's NameOwnerChanged signal, the
// process's end and a timer, never by asking again and again.
bool WaitForName(GDBusConnection* bus, const char* name, pid_t pid) {
    GMainContext* context = g_main_context_new();
    // A subscription delivers its signals to the context that is the thread's default when it is
    // made. This one must therefore be pushed first, and it keeps the wait apart from the GUI's
    // own events.
    g_main_context_push_thread_default(context);
    struct State {
        bool owned = false;
        bool over = false;
    } state;
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", name, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            const gchar* newOwner = nullptr;
            g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
            // The signal also comes when a name is given up; the new owner is then an empty string
            // and must not count.
            if (newOwner && *newOwner) static_cast<State*>(data)->owned = true;
        },
        &state, nullptr);
    auto over = [](gpointer data) {
        static_cast<State*>(data)->over = true;
        return G_SOURCE_REMOVE;
    };
    GSource* timer = g_timeout_source_new(kPatienceMs);
    g_source_set_callback(timer, over, &state, nullptr);
    g_source_attach(timer, context);
    const int fd = PidFd(pid);
    GSource* ended = nullptr;
    // Where the system gives no process descriptor, only the signal and the timer can end the
    // wait.
    if (fd >= 0) {
        ended = g_unix_fd_source_new(fd, G_IO_IN);
        g_source_set_callback(ended, over, &state, nullptr);
        g_source_attach(ended, context);
    }
    // Owned before the subscription took effect: no signal will come.
    state.owned = NameOwned(bus, name);
    while (!state.owned && !state.over) g_main_context_iteration(context, TRUE);

    g_dbus_connection_signal_unsubscribe(bus, subscription);
    // The reference is still held, so this is also valid for a source that has fired and been
    // removed already.
    g_source_destroy(timer);
    g_source_unref(timer);
    if (ended) {
        g_source_destroy(ended);
        g_source_unref(ended);
        // Closed only after the source that polls it is destroyed.
        close(fd);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return state.owned;
}

}  // namespace

// A constructor has no return value, so a failed start shows only in error_.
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
    // Set before the children start, because they inherit the environment: that is how the mock's
    // --system finds this bus.
    systemBus_ = std::make_unique<tamby::test::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_);

    // The daemon prints its address once it listens: that is when to connect.
    int addressPipe = -1;
    daemon_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + address_,
                     "--print-address=3"},
                    3, &addressPipe);
    if (daemon_ < 0) return Fail("dbus-daemon did not start");
    const bool listening = !ReadLine(addressPipe).empty();
    close(addressPipe);
    if (!listening) return Fail("dbus-daemon did not listen");
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return Fail("no connection to the private bus");

    // The interpreter of Debian's python3-dbusmock, whatever else is on PATH.
    mock_ = Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
    if (mock_ < 0) return Fail("python3 did not start");
    if (!WaitForName(bus_, "org.freedesktop.login1", mock_)) {
        // With WNOHANG a result of 0 means that the process is still running; the destructor then
        // ends it.
        if (waitpid(mock_, nullptr, WNOHANG) != 0) {
            mock_ = -1;  // ended already: nothing left to end
            return Fail("python3-dbusmock's logind ended at once");
        }
        return Fail("python3-dbusmock's logind did not come up");
    }
    return true;
}

// The clients go before the daemon, and the folder with its socket goes last. The error code
// overload keeps a failed removal from throwing out of a destructor.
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

// An empty list can also mean that there is no bus or that the call failed.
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
    // The & formats borrow the strings from the reply, so each entry is taken over before the
    // reply is released.
    while (g_variant_iter_next(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid)) {
        found.push_back({what, who, why, mode});
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return found;
}

}  // namespace tamby::gui_test
