#pragma once

#include <wx/event.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/tamby_on_bus.h"
#include "sim/virtual_tamby.h"
#include "tests/unit/update/recording_progress.h"
#include "update/update_engine.h"

namespace tamby::driver {
class Driver;
class VirtualBus;
}  // namespace tamby::driver
namespace Torvin::USB {
class CFactory;
class CPortUSB;
}  // namespace Torvin::USB

namespace tamby::test {

using Bytes = std::vector<std::uint8_t>;

// A small instrument for fast whole updates: 64 KiB store in 4 KiB blocks,
// 4 KiB frames, reboots of 20 ms.
sim::TambyConfig SmallTamby();

// A scaled container of `size` bytes with an OS image of this version/build.
Bytes Container(std::uint16_t version, std::uint16_t build, std::uint32_t size = 10000);

// The program as one run of it makes it: the USB factory, the port with the
// main window's filter and the update engine, which checks `image` as the
// embedded one; destroyed in the window's order. Port events go to a sink
// that ignores them.
class Program {
public:
    explicit Program(const Bytes& image);
    ~Program();

    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    CUpdateEngine& Engine() { return *engine_; }
    Torvin::USB::CFactory& Factory() { return *factory_; }
    RecordingProgress& Progress() { return progress_; }
    // Where the factory's and the port's events go, as to the main window.
    wxEvtHandler& Window() { return window_; }

    // Idle, with the Update button enabled by the last identification.
    bool Identified() const;
    bool ShowedSuccess() const;
    // Fires the engine's, the transfer driver's or the display's reply
    // timer when it runs; whether it did.
    bool FireEngineTimer();
    bool FireDriverTimer();
    bool FireDisplayTimer();
    // Fires the manager's rescan timer when it runs, so that arrivals and
    // departures are seen at once instead of after the debounce.
    void FireRescan();

private:
    RecordingProgress progress_;
    wxEvtHandler window_;
    std::unique_ptr<Torvin::USB::CFactory> factory_;
    std::unique_ptr<Torvin::USB::CPortUSB> port_;
    std::unique_ptr<CUpdateEngine> engine_;
};

// One virtual Tamby with `installed` in its store on a virtual bus, under
// the user-space driver, ready for programs to be started against it.
class Bench {
public:
    Bench(sim::TambyConfig config, const Bytes& installed);
    ~Bench();

    sim::VirtualTamby& Tamby() { return onBus_->Tamby(); }
    driver::VirtualBus& Bus() { return *bus_; }

    // Runs the event loop until `done`, firing the manager's rescan timer of
    // `program` (when given) along the way. False after `limit`.
    bool Run(const std::function<bool()>& done, Program* program,
             std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Starts a program embedding `image` and waits for it to identify the
    // instrument; the program is returned even when identification did not
    // end.
    std::unique_ptr<Program> StartIdentified(const Bytes& image);
    // Connects the instrument again once it has left the bus.
    bool Replug(Program* program);
    // Pulls the cable and puts it back at once.
    void Unplug();
    void Plug();
    // A whole update of `container` by `program`, from ProcessFile to the
    // success text; false (with the reason added to the test's failure)
    // otherwise. Forgets the texts and progress shown before it.
    bool UpdateTo(Program& program, const Bytes& container);
    // The store holds `container` at its start and the instrument runs its
    // OS with the container's version and build.
    bool Holds(const Bytes& container, std::uint16_t version, std::uint16_t build);

private:
    std::shared_ptr<driver::VirtualBus> bus_;
    std::unique_ptr<driver::Driver> driver_;
    std::unique_ptr<sim::TambyOnBus> onBus_;
};

// What the process holds of the USB stack: open compat handles and the ids
// of its threads, sorted.
struct ResourceCount {
    std::size_t handles = 0;
    std::vector<int> threads;
};
ResourceCount CountResources();
// The threads running now that were not running at `before`. A thread that
// was just joined stays listed for a moment while the kernel removes it, so
// this looks again until none is left or `patience` has passed.
std::vector<int> ThreadsStartedSince(const ResourceCount& before,
                                     std::chrono::milliseconds patience = std::chrono::seconds(5));
// Resident memory of the process in KiB.
std::size_t ResidentKiB();

}  // namespace tamby::test
