#pragma once

#include <sys/types.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scoped_env.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tamby::gui_test {

// logind as python-dbusmock's template plays it, on a system bus of its own
// (a private dbus-daemon), with DBUS_SYSTEM_BUS_ADDRESS pointed at that bus
// while it lives. Only the test's processes are started and ended.
class MockLogind {
public:
    MockLogind();
    ~MockLogind();

    MockLogind(const MockLogind&) = delete;
    MockLogind& operator=(const MockLogind&) = delete;

    // The bus is up and logind answers on it; otherwise why not.
    bool Ready() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    // The inhibitor locks logind holds now: what, who, why, mode.
    using Inhibitor = std::array<std::string, 4>;
    std::vector<Inhibitor> Inhibitors();

private:
    bool Start();
    bool Fail(const char* why);

    std::string dir_;
    std::string address_;
    std::unique_ptr<tamby::test::ScopedEnv> systemBus_;
    pid_t daemon_ = -1;
    pid_t mock_ = -1;
    GDBusConnection* bus_ = nullptr;
    std::string error_;
};

}  // namespace tamby::gui_test
