#include "app/run_program.h"

#include <wx/app.h>
#include <wx/log.h>

#include <cstdlib>
#include <cstring>

#include "app/command_line.h"
#include "app/image_transfer_app.h"
#include "app/terminal_app.h"

void FollowTraceRequest() {
    if (const char* masks = std::getenv("WXTRACE"); masks && std::strstr(masks, "usb")) {
        wxLog::AddTraceMask("usb");
    }
}

int RunProgram(const CommandLine& line, const std::string& program, char* argv0,
               std::function<Diagnosis()> diagnosis) {
    // The toolkit sees no options: ours are read, and it takes none of its own.
    int argc = 1;
    char* argv[] = {argv0, nullptr};
    if (line.cli) {
        // A console application: wxBase's event loop, no display needed.
        wxApp::SetInstance(CreateTerminalApp(
            {program, line.check, line.diagnose, std::move(diagnosis), line.waitSeconds}));
        return wxEntry(argc, argv);
    }
    wxApp::SetInstance(new CImageTransferApp(program));
    return wxEntry(argc, argv);
}
