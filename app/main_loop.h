#pragma once

// wx's event loop before windows.h, whose Yield macro it would meet: a file
// that includes this one includes <wx/evtloop.h> first as well.
#include <wx/evtloop.h>

#include <functional>
#include <memory>

// Runs `loop` as the application's main loop (`mainLoop` is the
// application's own pointer to it, through which ExitMainLoop reaches it),
// then `end`, which ends the program's threads, and only then lets the loop
// go. Those threads wake the loop from their side (a trace line, a posted
// completion) up to the moment they end, and one may be doing so just as
// the loop stops: a wake-up must never reach a loop already gone. Returns
// the loop's exit code.
inline int RunMainLoopThen(std::unique_ptr<wxEventLoopBase> loop, wxEventLoopBase*& mainLoop,
                           const std::function<void()>& end) {
    mainLoop = loop.get();
    const int code = loop->Run();
    end();
    mainLoop = nullptr;
    return code;
}
