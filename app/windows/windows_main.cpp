// tamby-update.exe: the updater on Windows. The maker's driver, the module
// resources and the power broadcasts are the system's; the program reads its
// command line as on Linux and runs the window or the terminal mode.
#include <wx/msw/wrapwin.h>  // <windows.h> as wxWidgets includes it (UNICODE)
#include <wx/app.h>
#include <wx/msw/private.h>  // wxSetInstance

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run_program.h"

namespace {

// The arguments after the program's name, as UTF-8.
std::vector<std::string> Arguments() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return args;
    for (int i = 1; i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(size > 0 ? size - 1 : 0, '\0');
        if (size > 1) {
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
        }
        args.push_back(std::move(arg));
    }
    LocalFree(wide);
    return args;
}

// A program with a window has no console of its own: what it prints goes to
// the console it was started from, when there is one (a command prompt, not
// the desktop). Output already redirected to a file or a pipe stays there.
void UseStartingConsole() {
    const bool outRedirected = GetStdHandle(STD_OUTPUT_HANDLE) != nullptr &&
                               GetStdHandle(STD_OUTPUT_HANDLE) != INVALID_HANDLE_VALUE;
    const bool errRedirected = GetStdHandle(STD_ERROR_HANDLE) != nullptr &&
                               GetStdHandle(STD_ERROR_HANDLE) != INVALID_HANDLE_VALUE;
    if (outRedirected && errRedirected) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    if (!outRedirected) std::freopen("CONOUT$", "w", stdout);
    if (!errRedirected) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    UseStartingConsole();
    const CommandLine line = ParseCommandLine(Arguments(), nullptr);
    if (const auto code = AnswerCommandLine(line, "tamby-update", nullptr)) return *code;
    // What wxIMPLEMENT_APP's WinMain would do; the toolkit sees no options.
    wxSetInstance(instance);
    char program[] = "tamby-update.exe";
    return RunProgram(line, "tamby-update", program);
}
