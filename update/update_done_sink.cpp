#include "update/update_done_sink.h"

namespace {
// GUI thread only, like everything that reports to the window.
IUpdateDoneSink* installedSink = nullptr;
}  // namespace

IUpdateDoneSink* GetUpdateDoneSink() { return installedSink; }

void SetUpdateDoneSink(IUpdateDoneSink* sink) { installedSink = sink; }
