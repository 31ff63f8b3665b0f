/*
 * Turns the argument list into a CommandLine and answers the requests that need no window.
 * ParseCommandLine reads from left to right and reports a mistake as Action::Error, which
 * AnswerCommandLine prints with the first line of Usage; for Run it returns nothing and the caller
 * goes on. The --version text reads the image from the registered resource, so registration has to
 * come before AnswerCommandLine. A null `demo` makes the demo's options unknown, and a false
 * kCanRecord does the same for --record and --diagnose.
 */
#include "app/command_line.h"

#include <cstdio>

#include "app/image_resource.h"
#include "common/number_text.h"
#include "image/bin_file.h"
#include "image/cab_file.h"

namespace {

// One day, 86400 s; the limit itself is accepted.
constexpr int kMaxWaitSeconds = 24 * 60 * 60;

// --record captures what the program's own driver does, and --diagnose
// reports what it saw; where the system's driver carries the transfers
// (Windows), the build leaves the options out.
constexpr bool kCanRecord = TAMBY_OWN_DRIVER;

// Starts from a fresh CommandLine, so the options read before the mistake are dropped and the
// other fields hold their defaults.
CommandLine Failed(std::string error) {
    CommandLine line;
    line.action = CommandLine::Action::Error;
    line.error = std::move(error);
    return line;
}

// The bounds given to ParseNumber are what keep the cast to int from losing anything.
std::optional<int> ParseSeconds(std::string_view text) {
    const auto value = tamby::ParseNumber(text, 1, kMaxWaitSeconds);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

std::string ImageVersion() {
    const auto image = ImageResource();
    if (image.empty()) return "no OS image";
    CCabFile cab(image.data(), static_cast<uint32_t>(image.size()));
    // An offset of 0 counts as a missing region 0, so the container's own start is never taken for
    // the binary.
    if (!cab.IsValid() || cab.GetRegionOffset(0) == 0) return "OS image does not validate";
    CBinFile bin(image.data() + cab.GetRegionOffset(0), cab.GetRegionSize(0));
    if (!bin.Validate()) return "OS image does not validate";
    char text[64];
    // The version is one number, major times 100 plus minor: 214 prints as v2.14 and 205, thanks
    // to %02d, as v2.05.
    std::snprintf(text, sizeof text, "OS image v%d.%02d, build %d", bin.GetVersion() / 100,
                  bin.GetVersion() % 100, bin.GetBuild());
    return text;
}

}  // namespace

// The first argument that settles the outcome wins: "--help --bogus" shows the help, "--bogus
// --help" is an error. Help, Version and FaultHelp also return before the checks at the end, so
// "--check --help" is no mistake.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const DemoFaults* demo) {
    CommandLine line;
    bool waitGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // --name=value or --name value
        const auto equals = arg.find('=');
        // Without an equals sign `equals` is npos and substr gives the whole argument, so `name`
        // works for both spellings.
        const std::string name = arg.substr(0, equals);
        // Taking the next argument moves `i` on, so call this at most once per option. The next
        // argument is taken even when it starts with a dash: "--wait --cli" tries "--cli" as the
        // number. "--name=" gives an empty string, not nullopt, which is why the file options test
        // for both.
        auto value = [&]() -> std::optional<std::string> {
            if (equals != std::string::npos) return arg.substr(equals + 1);
            if (i + 1 < args.size()) return args[++i];
            return std::nullopt;
        };
        const bool takesValue =
            name == "--wait" || (kCanRecord && name == "--record") ||
            (demo && (name == "--fault" || name == "--replay" || name == "--image"));
        if (equals != std::string::npos && !takesValue) {
            // Only options this program has get the precise message; the real program calls
            // "--fast-timeouts=1" unknown, as it does without the value.
            if (name == "--help" || name == "--version" || name == "--cli" || name == "--check" ||
                (kCanRecord && name == "--diagnose") || (demo && name == "--fast-timeouts")) {
                return Failed(name + " takes no value");
            }
            return Failed("unknown option \"" + arg + "\"");
        }
        if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (arg == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
        }
        if (arg == "--cli") {
            line.cli = true;
        } else if (arg == "--check") {
            line.check = true;
        } else if (kCanRecord && arg == "--diagnose") {
            line.diagnose = true;
        } else if (name == "--wait") {
            const auto text = value();
            if (!text) return Failed("--wait needs a number of seconds");
            const auto seconds = ParseSeconds(*text);
            if (!seconds) {
                return Failed("--wait takes whole seconds from 1 to " +
                              std::to_string(kMaxWaitSeconds) + ", not \"" + *text + "\"");
            }
            line.waitSeconds = *seconds;
            // Remembered apart from waitSeconds, because an explicit "--wait 30" looks the same as
            // the default.
            waitGiven = true;
        } else if (kCanRecord && name == "--record") {
            const auto path = value();
            if (!path || path->empty()) return Failed("--record needs a file name");
            line.record = *path;
        } else if (demo && name == "--fault") {
            const auto spec = value();
            if (!spec) return Failed("--fault needs a fault (--fault help lists them)");
            if (*spec == "help") {
                line.action = CommandLine::Action::FaultHelp;
                return line;
            }
            // MakeInstrument in the demo dereferences the parsed fault without a test, so a bad
            // spec has to be stopped here. Specs add up in the order given.
            const std::string error = demo->check(*spec);
            if (!error.empty()) return Failed("--fault " + *spec + ": " + error);
            line.faults.push_back(*spec);
        } else if (demo && arg == "--fast-timeouts") {
            line.fastTimeouts = true;
        } else if (demo && (name == "--replay" || name == "--image")) {
            const auto path = value();
            if (!path || path->empty()) return Failed(name + " needs a file name");
            (name == "--replay" ? line.replay : line.image) = *path;
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" ends here too, while an empty argument falls through to the next branch.
            return Failed("unknown option \"" + arg + "\"");
        } else {
            return Failed("unexpected argument \"" + arg + "\"");
        }
    }
    // These checks wait for the end of the list because --cli may come after the options that need
    // it: "--check --cli" is valid.
    if (!line.cli && line.check) return Failed("--check works only with --cli");
    if (!line.cli && line.diagnose) return Failed("--diagnose works only with --cli");
    if (!line.cli && waitGiven) return Failed("--wait works only with --cli");
    // With a replay the demo creates no virtual instrument, and that is the only thing a fault can
    // be added to.
    if (!line.replay.empty() && !line.faults.empty()) {
        return Failed("--fault has no instrument to act on with --replay");
    }
    return line;
}

// The text has to begin with the synopsis on a single line: AnswerCommandLine cuts at the first
// line break to show it under an error.
std::string Usage(const std::string& program, bool demo) {
    std::string text =
        "Usage: " + program + " [--cli [--check]" + (kCanRecord ? " [--diagnose]" : "") +
        " [--wait SECONDS]]" + (kCanRecord ? " [--record FILE]" : "") +
        (demo ? " [--fault SPEC]... [--fast-timeouts] [--replay FILE] [--image FILE]" : "") +
        "\n"
        "Brings a Sorvel Tamby connected by USB to the OS this program carries.\n";
    if (demo) {
        text += "This demo updates a virtual instrument, plugged in a second after start.\n";
    }
    text +=
        "Without options it opens a window.\n"
        "\n"
        "  --cli             update from the terminal, without a window\n"
        "  --check           with --cli: only identify the instrument, show both versions\n"
        "                    and whether an update would change it\n"
        "  --wait SECONDS    with --cli: how long to wait for the instrument (default 30)\n";
    if (kCanRecord) {
        text +=
            "  --diagnose        with --cli: identify the instrument without changing it and\n"
            "                    check every assumption the program makes of its USB side;\n"
            "                    print each with holds, differs or not seen, then its USB\n"
            "                    descriptors (its serial number too)\n"
            "  --record FILE     write every USB transfer with the instrument to FILE, a\n"
            "                    capture Wireshark reads (usbmon format): its descriptors,\n"
            "                    its serial number, every message and the whole OS image\n"
            "                    sent; nothing from other devices, no other file\n";
    }
    if (demo) {
        text +=
            "  --fault SPEC      switch on a fault of the virtual instrument, e.g.\n"
            "                    xfr-data#3:result=5 (repeatable; --fault help lists them)\n"
            "  --fast-timeouts   wait 2 s instead of 20 s for each reply\n"
            "  --replay FILE     the instrument is a capture made with --record, played back:\n"
            "                    each request must be the one it holds, answered as it\n"
            "                    says; the first that differs ends the run (exit status 1)\n"
            "  --image FILE      carry this OS image container instead of the built-in one\n";
    }
    text +=
        "  -h, --help        show this help and exit\n"
        "  --version         show the program's version and the OS it carries, and exit\n"
        "\n"
        "Exit status of --cli: 0 updated (or checked), 1 the update failed, 2 bad options,\n"
        "3 no instrument came in time (or no USB), 4 the instrument may not be opened by\n"
        "this user, "
        "130 interrupted (Ctrl-C), 143 and 129 stopped by SIGTERM and SIGHUP.\n";
    if (kCanRecord)
        text += "With --diagnose: 0 every assumption holds, 1 one differs, 3 no instrument.\n";
    return text;
}

std::string VersionLine(const std::string& program) {
    // TAMBY_VERSION has to be a string literal, since it is joined to its neighbour at compile
    // time.
    return program + " " TAMBY_VERSION " (" + ImageVersion() + ")";
}

// A returned code means the program is done. Requested text goes to stdout with 0, a mistake to
// stderr with 2, the status Usage gives for bad options.
std::optional<int> AnswerCommandLine(const CommandLine& line, const std::string& program,
                                     const DemoFaults* demo) {
    switch (line.action) {
        case CommandLine::Action::Run:
            return std::nullopt;
        case CommandLine::Action::Help:
            std::fputs(Usage(program, demo != nullptr).c_str(), stdout);
            return 0;
        case CommandLine::Action::Version:
            std::printf("%s\n", VersionLine(program).c_str());
            return 0;
        case CommandLine::Action::FaultHelp:
            // `demo` is not null here as long as the caller passes the same pointer as to
            // ParseCommandLine, which yields FaultHelp only with a demo.
            std::fputs(demo->help().c_str(), stdout);
            return 0;
        case CommandLine::Action::Error: {
            // The error, the usage line and where the rest is.
            const std::string usage = Usage(program, demo != nullptr);
            std::fprintf(stderr, "%s: %s\n%sRun %s --help for more.\n", program.c_str(),
                         line.error.c_str(), usage.substr(0, usage.find('\n') + 1).c_str(),
                         program.c_str());
            return 2;
        }
    }
    // Reached only if `action` holds a value outside the enum, as each case above returns.
    return 2;
}
