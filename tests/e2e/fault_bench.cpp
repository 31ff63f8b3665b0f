/*
 * Builds the host program's objects and a virtual instrument on a virtual bus, and drives whole
 * updates between them on one event loop. A Bench owns the bus, driver and instrument; a Program
 * owns the factory, port and engine. Waiting goes through Bench::Run, which can fire the program's
 * rescan timer at each check, while the Fire methods end other timer waits early. Progress texts
 * and engine state tell how an update ended, and the instrument's store and version confirm it.
 * The resource counts are taken before and after a run to find leaked handles and threads.
 */
#include "tests/e2e/fault_bench.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/app.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "compat/handle_table.h"
#include "compat/window_dispatch.h"
#include "driver/driver.h"
#include "driver/virtual_bus.h"
#include "tests/support/event_loop.h"
#include "tools/mkimage/image_writer.h"
#include "update/it_protocol.h"
#include "usb/device_filter.h"
#include "usb/factory.h"
#include "usb/port_usb.h"
#include "usb/usb_man.h"

namespace tamby::test {

using Torvin::USB::CFactory;
using Torvin::USB::CPortUSB;
using Torvin::USB::DeviceFilter;

namespace {

constexpr const char* kSuccess = "Update completed successfully.";

// Stops a running one-shot timer and runs its handler, as its expiry would.
template <class Timer>
bool Fire(Timer* timer) {
    // An idle timer is left alone, so a handler never runs for a wait that was not armed. Stopping
    // comes before Notify because the handler may start the timer again, and a later Stop would
    // cancel that new wait.
    if (timer == nullptr || !timer->IsRunning()) return false;
    timer->Stop();
    timer->Notify();
    return true;
}

std::size_t StatusField(const char* name) {
    std::ifstream status("/proc/self/status");
    const std::string key = std::string(name) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
    }
    return 0;
}

}  // namespace

sim::TambyConfig SmallTamby() {
    sim::TambyConfig config;
    // This gives 16 erase blocks; the default container of 10,000 bytes reaches into the third,
    // since two blocks end at 8,192.
    config.storeSize = 64u << 10;
    config.eraseBlockSize = 4096;
    config.maxMessageSize = 4096;
    config.rebootTime = std::chrono::milliseconds(20);
    return config;
}

Bytes Container(std::uint16_t version, std::uint16_t build, std::uint32_t size) {
    return tools::WriteContainer(tools::ScaledContainer(size, version, build));
}

// ---- Program

Program::Program(const Bytes& image) {
    factory_ = std::make_unique<CFactory>(&window_, -1);
    port_ = std::make_unique<CPortUSB>(factory_.get(), DeviceFilter{{5}, 0}, &window_, false);
    engine_ = std::make_unique<CUpdateEngine>(&progress_, port_.get());
    EXPECT_TRUE(engine_->LoadImage(image.data(), static_cast<std::uint32_t>(image.size())));
}

Program::~Program() {
    // Users go before what they point to: the engine was given the port, and the port the factory.
    engine_.reset();
    port_.reset();
    factory_.reset();
}

bool Program::Identified() const {
    // Idle alone is not enough: the last recorded enable must be true, and with none recorded
    // back() would be undefined.
    return engine_->GetState() == CUpdateEngine::State::Idle && !progress_.enables.empty() &&
           progress_.enables.back();
}

bool Program::ShowedSuccess() const {
    const auto messages = progress_.Messages();
    return std::find(messages.begin(), messages.end(), kSuccess) != messages.end();
}

bool Program::FireEngineTimer() { return Fire(engine_.get()); }

bool Program::FireDriverTimer() { return Fire(engine_->GetDriver()); }

bool Program::FireDisplayTimer() {
    CITProtocol* driver = engine_->GetDriver();
    return Fire(driver ? driver->GetDisplay() : nullptr);
}

void Program::FireRescan() { Fire(factory_->GetManager()); }

// ---- Bench

Bench::Bench(sim::TambyConfig config, const Bytes& installed) {
    DispatchWindowMessagesOnLoop();
    bus_ = std::make_shared<driver::VirtualBus>();
    driver_ = std::make_unique<driver::Driver>(bus_);
    auto tamby = std::make_shared<sim::VirtualTamby>(std::move(config));
    // The store is filled before plugging in, so the instrument never appears on the bus without
    // its installed image.
    tamby->LoadStore(installed);
    onBus_ = std::make_unique<sim::TambyOnBus>(*bus_, std::move(tamby));
    onBus_->Plug();
}

Bench::~Bench() {
    // The instrument goes first because it was built on a reference to the bus. The dispatcher is
    // removed last, so that messages still queued can be delivered while the loop drains.
    onBus_.reset();
    driver_.reset();
    bus_.reset();
    RunFor(std::chrono::milliseconds(20));  // let queued window messages drain
    compat::SetWindowDispatcher(nullptr);
}

bool Bench::Run(const std::function<bool()>& done, Program* program,
                std::chrono::milliseconds limit) {
    return RunUntil(
        [&] {
            if (program) program->FireRescan();
            return done();
        },
        limit);
}

std::unique_ptr<Program> Bench::StartIdentified(const Bytes& image) {
    auto program = std::make_unique<Program>(image);
    Program* p = program.get();
    // A failed engine ends the wait too, instead of using up the time limit, so callers must check
    // Identified() on the result.
    Run([p] { return p->Identified() || p->Engine().GetState() == CUpdateEngine::State::Failed; },
        p);
    return program;
}

bool Bench::Replug(Program* program) {
    // Without a program no rescan is fired here. If the instrument stays connected until the
    // limit, nothing is plugged in.
    if (!Run([this] { return !Tamby().IsConnected(); }, program)) return false;
    onBus_->Plug();
    return true;
}

void Bench::Unplug() { onBus_->Unplug(); }

void Bench::Plug() { onBus_->Plug(); }

bool Bench::UpdateTo(Program& program, const Bytes& container) {
    if (!program.Identified()) {
        ADD_FAILURE() << "instrument not identified; last text: " << program.Progress().Last();
        return false;
    }
    // Only this update's texts count.
    program.Progress().texts.clear();
    program.Progress().progress.clear();
    if (!program.Engine().ProcessFile(container.data(),
                                      static_cast<std::uint32_t>(container.size()))) {
        ADD_FAILURE() << "update not started: " << program.Progress().Last();
        return false;
    }
    // The wait also ends when the engine stops being busy, so a failed update returns early;
    // success is therefore checked again below.
    const bool done =
        Run([&] { return program.ShowedSuccess() || !program.Engine().IsBusy(); }, &program);
    if (!done || !program.ShowedSuccess()) {
        ADD_FAILURE() << "update did not succeed; last text: " << program.Progress().Last();
        return false;
    }
    return true;
}

bool Bench::Holds(const Bytes& container, std::uint16_t version, std::uint16_t build) {
    const Bytes store = Tamby().StoreBytes();
    // The size check must come first, or equal could read past the store's end. Only the
    // container's length is compared: for 10,000 bytes in a 64 KiB store, whatever follows byte
    // 9,999 is ignored.
    return store.size() >= container.size() &&
           std::equal(container.begin(), container.end(), store.begin()) &&
           Tamby().Mode() == sim::kModeOS &&
           Tamby().RunningVersion() == sim::FirmwareVersion{version, build};
}

ResourceCount CountResources() {
    // A sanitizer runtime starts a helper thread of its own with the
    // process's second thread: have that happen before the first count.
    static const bool threadStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)threadStarted;
    ResourceCount count{compat::OpenHandleCount(), {}};
    std::error_code error;
    // With the error code, a directory that can't be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        count.threads.push_back(std::stoi(entry.path().filename().string()));
    }
    // set_difference in ThreadsStartedSince needs both lists sorted: {100, 101} before and {100,
    // 101, 105} now give {105}.
    std::sort(count.threads.begin(), count.threads.end());
    return count;
}

std::vector<int> ThreadsStartedSince(const ResourceCount& before,
                                     std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const std::vector<int> now = CountResources().threads;
        std::vector<int> started;
        std::set_difference(now.begin(), now.end(), before.threads.begin(), before.threads.end(),
                            std::back_inserter(started));
        // The deadline is tested after the count, so even zero patience gets one look.
        if (started.empty() || std::chrono::steady_clock::now() >= deadline) return started;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::size_t ResidentKiB() { return StatusField("VmRSS"); }

void ExpectReleasedSince(const ResourceCount& before) {
    EXPECT_EQ(CountResources().handles, before.handles) << "compat handles left open";
    EXPECT_THAT(ThreadsStartedSince(before), ::testing::IsEmpty()) << "threads left running";
}

bool TextMatches(const std::string& shown, const std::string& expected) {
    // An expected text ending in "(" is a prefix, so "CtrlProtocol::OnError 2 (" accepts any
    // continuation; other texts must match exactly. The empty check protects back().
    if (!expected.empty() && expected.back() == '(') return shown.rfind(expected, 0) == 0;
    return shown == expected;
}

}  // namespace tamby::test
