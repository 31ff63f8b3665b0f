// tamby-gadget: makes this machine a Sorvel Tamby on its USB device
// controller, so that the computer at the other end of the cable (or this
// one, through dummy_hcd) sees and updates a real USB instrument.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/number_text.h"
#include "sim/fault_notation.h"
#include "sim/firmware_version.h"
#include "sim/gadget/functionfs_carrier.h"
#include "sim/virtual_tamby.h"
#include "tools/mkimage/image_writer.h"

namespace {

using tamby::sim::FirmwareVersion;
using tamby::sim::FormatFirmwareVersion;

// Goes to stdout when help is asked for and to stderr after a usage error. The defaults and exit
// statuses named in it are typed by hand, so a change in Options, ParseArgs or main has to be
// repeated here.
constexpr const char* kUsage =
    "usage: tamby-gadget [options]\n"
    "\n"
    "Makes this machine a Sorvel Tamby on its USB device controller, for the\n"
    "computer at the other end of the cable to update. Run it as root; it needs\n"
    "configfs, FunctionFS (modules libcomposite and usb_f_fs) and a device\n"
    "controller: a board's device-mode port, or dummy_hcd on this machine.\n"
    "\n"
    "  --os VERSION/BUILD    the OS in the instrument's store (default 2.10/600)\n"
    "  --image FILE          an image container in the store instead\n"
    "  --empty               an empty store: the instrument starts in update mode\n"
    "  --serial TEXT         its serial number (default TB0001234)\n"
    "  --reboot-time MS      how long a reboot keeps it off the bus (default 1500)\n"
    "  --fault SPEC          switch on a fault (repeatable); --fault help lists them\n"
    "  --udc NAME            the device controller (default: the first one in\n"
    "                        /sys/class/udc)\n"
    "  --store-out FILE      write the instrument's store to FILE at the end\n"
    "  --dry-run             print the mode and OS the instrument would start in,\n"
    "                        and end without touching the system\n"
    "  -h, --help            this text\n"
    "\n"
    "SIGINT or SIGTERM ends it (the cable comes out); SIGUSR1 pulls the cable\n"
    "and SIGUSR2 plugs it back in. One instance per controller: exit status 3\n"
    "when another one runs on it, 2 for a wrong command line, 1 for any other\n"
    "failure.\n";

// Marks a wrong command line, which main answers with the usage text and exit status 2 instead of
// 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    // The usage text shows this pair as 2.10/600.
    FirmwareVersion os{210, 600};
    std::string image;
    bool empty = false;
    tamby::sim::TambyConfig config;
    std::vector<tamby::sim::Fault> faults;
    std::string udc;
    std::string storeOut;
    bool dryRun = false;
};

// Takes 0 to `max` inclusive; `what` only names the value in the error.
std::uint64_t Number(std::string_view text, std::uint64_t max, const std::string& what) {
    const auto value = tamby::ParseNumber(text, 0, max);
    if (!value) throw UsageError("bad " + what + ": '" + std::string(text) + "'");
    return *value;
}

// Returns false when only help was asked for.
bool ParseArgs(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Moves the loop's own `i` forward, so the value is not read again as an option. Whatever
        // comes next is taken, even with dashes: `--udc --empty` names a controller "--empty" and
        // leaves the store filled.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) throw UsageError(std::string(arg) + " needs a value");
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            // Ends the parsing at once: options before this one have been checked, those after it
            // are not looked at.
            return false;
        } else if (arg == "--os") {
            const std::string_view text = value();
            const auto os = tamby::sim::ParseFirmwareVersion(text);
            if (!os) {
                throw UsageError("bad --os '" + std::string(text) +
                                 "': " + std::string(tamby::sim::kFirmwareVersionHint));
            }
            o.os = *os;
        } else if (arg == "--image") {
            o.image = value();
        } else if (arg == "--empty") {
            o.empty = true;
        } else if (arg == "--serial") {
            o.config.serialNumber = value();
        } else if (arg == "--reboot-time") {
            // At most 600000 ms, which is ten minutes.
            o.config.rebootTime =
                std::chrono::milliseconds(Number(value(), 600'000, "reboot time"));
        } else if (arg == "--fault") {
            const std::string_view text = value();
            if (text == "help") {
                std::fputs(tamby::sim::FaultHelp().c_str(), stdout);
                return false;
            }
            const tamby::sim::FaultParse parsed = tamby::sim::ParseFault(text);
            if (!parsed.fault) {
                throw UsageError("bad --fault '" + std::string(text) + "': " + parsed.error);
            }
            // Faults add up in the order given, whereas a repeated `--os`, `--image` or `--udc`
            // keeps its last value.
            o.faults.push_back(*parsed.fault);
        } else if (arg == "--udc") {
            o.udc = value();
        } else if (arg == "--store-out") {
            o.storeOut = value();
        } else if (arg == "--dry-run") {
            o.dryRun = true;
        } else {
            throw UsageError("unknown option '" + std::string(arg) + "'");
        }
    }
    // Checked after the loop so that the order of the two options does not matter. `--os` may
    // stand beside either one, but MakeInstrument then never reads it.
    if (o.empty && !o.image.empty()) throw UsageError("--empty and --image exclude each other");
    return true;
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
    // istreambuf_iterator takes the raw bytes; istream_iterator would skip those that look like
    // white space.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    // Without the flush, a failure to write out the last buffered bytes would show up only in the
    // destructor, which reports nothing. A failed open is caught here as well, because it leaves
    // the stream in a failed state.
    if (!file.flush()) throw std::runtime_error("Cannot write " + path);
}

std::string Now() {
    // Set on the first call, so times count from the first line printed and not from the start of
    // the process.
    static const auto start = std::chrono::steady_clock::now();
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
    char text[24];
    // 1.5 seconds gives "[   1.500] "; the width of 8 keeps the lines aligned up to 9999.999.
    std::snprintf(text, sizeof text, "[%8.3f] ", since.count());
    return text;
}

void Say(const std::string& line) {
    std::printf("%s%s\n", Now().c_str(), line.c_str());
    // Lets each line out at once even when stdout is a pipe or a file, where it would otherwise
    // wait in the buffer.
    std::fflush(stdout);
}

// Fills the store from one of three sources: the image file, nothing at all, or a container built
// here. Throws when the file cannot be opened or is larger than the store.
std::shared_ptr<tamby::sim::VirtualTamby> MakeInstrument(const Options& o) {
    auto tamby = std::make_shared<tamby::sim::VirtualTamby>(o.config);
    if (!o.image.empty()) {
        const std::vector<std::uint8_t> container = ReadFile(o.image);
        if (container.size() > o.config.storeSize) {
            throw std::runtime_error(o.image + " is larger than the instrument's store (" +
                                     std::to_string(o.config.storeSize) + " bytes)");
        }
        tamby->LoadStore(container);
    } else if (!o.empty) {
        // Only the version and build of the first region's image are replaced; the rest stays as
        // DefaultContainer made it.
        tamby::tools::ContainerSpec spec = tamby::tools::DefaultContainer();
        spec.regions[0].image.version = o.os.version;
        spec.regions[0].image.build = o.os.build;
        tamby->LoadStore(tamby::tools::WriteContainer(spec));
    }
    for (const tamby::sim::Fault& fault : o.faults) tamby->AddFault(fault);
    return tamby;
}

std::string Describe(const tamby::sim::VirtualTamby& tamby) {
    if (tamby.Mode() == tamby::sim::kModeUpdate) {
        // In this mode the running version is that of the boot code, not of the OS in the store.
        return "update mode, boot code " + FormatFirmwareVersion(tamby.RunningVersion());
    }
    return "OS mode, OS " + FormatFirmwareVersion(tamby.RunningVersion());
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        if (!ParseArgs(argc, argv, options)) return 0;
    } catch (const UsageError& error) {
        std::fprintf(stderr, "tamby-gadget: %s\n\n%s", error.what(), kUsage);
        return 2;
    }

    // The signals are taken by sigwait below, not by any thread.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
    // Has to come before the carrier is made: a new thread inherits the mask of the one that
    // starts it, and a thread without this mask could take SIGTERM the default way and end the
    // process before the store is written.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Lives outside the try block because the store is read from it after the carrier has gone.
    std::shared_ptr<tamby::sim::VirtualTamby> tamby;
    try {
        tamby = MakeInstrument(options);
        // The image has been read and loaded by now, so a dry run still fails with status 1 on a
        // bad file. It returns before a carrier exists, and `--store-out` writes nothing.
        if (options.dryRun) {
            std::printf("%s\n", Describe(*tamby).c_str());
            return 0;
        }
        tamby::sim::FunctionFsCarrier::Options carrierOptions;
        carrierOptions.udc = options.udc;
        carrierOptions.largestBulkOut = tamby->GetConfig().maxMessageSize;
        carrierOptions.trace = Say;
        // Holding `tamby` by reference works because the carrier, declared inside the try block,
        // is destroyed before it.
        carrierOptions.onPlugged = [&tamby] { Say("the instrument is in " + Describe(*tamby)); };
        tamby::sim::FunctionFsCarrier carrier(tamby, carrierOptions);
        Say("a Sorvel Tamby, serial " + tamby->GetConfig().serialNumber + ", on " + carrier.Udc() +
            ": " + Describe(*tamby));
        carrier.Plug();
        for (;;) {
            int received = 0;
            if (sigwait(&signals, &received) != 0) continue;
            if (received == SIGUSR1) {
                carrier.Unplug();
            } else if (received == SIGUSR2) {
                carrier.Plug();
            } else {
                // SIGINT and SIGTERM end up here; leaving the try block then destroys the carrier
                // before "stopped" is printed.
                break;
            }
        }
    } catch (const tamby::sim::ControllerInUse& error) {
        // ControllerInUse is itself a std::exception, so its handler has to stand first or status
        // 3 would turn into 1.
        std::fprintf(stderr, "tamby-gadget: %s\n", error.what());
        return 3;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tamby-gadget: %s\n", error.what());
        return 1;
    }
    Say("stopped");
    if (!options.storeOut.empty()) {
        try {
            // Written after the carrier's end, so the file holds the store as the last update left
            // it.
            WriteFile(options.storeOut, tamby->StoreBytes());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "tamby-gadget: %s\n", error.what());
            return 1;
        }
    }
    return 0;
}
