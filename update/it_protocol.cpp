/*
 * Runs one image transfer as a chain of callbacks: a reply handler stops the reply timer, checks
 * that the state is the one its request left, and sends the next request. SendRequest builds,
 * times and sends each of them, and Fail is where a transfer breaks off. The display is optional:
 * if it refuses to open, the chain goes on at QueryLayout. position, remaining and dataSum carry
 * the data phase from one acknowledgement to the next.
 */
#include "update/it_protocol.h"

#include <wx/utils.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "comm/it/it_messages.h"
#include "comm/msg_buffer.h"
#include "image/sum16.h"
#include "update/progress.h"

using namespace Torvin::Comm;
using namespace Torvin::Comm::IT;

namespace {

constexpr const char* kUnexpected = "Unexpected message. State seems broken.";

// Time the instrument gets after the last erase before the transfer starts.
constexpr unsigned long kEraseSettleMs = 50;

// The test precedes the subtraction because both values are unsigned: 20 bytes would otherwise
// wrap to a huge number. A buffer of 1024 bytes gives chunks of 1002, and 22 or less gives 0,
// which Start turns into a failure.
uint32_t ChunkSizeFor(uint32_t messageBufferSize) {
    if (messageBufferSize <= CITProtocol::kDataOverhead) return 0;
    return std::min(messageBufferSize - CITProtocol::kDataOverhead, CITProtocol::kMaxChunkSize);
}

// part / whole as a whole percentage; the quotient is formed first.
int Percent(uint32_t part, uint32_t whole) {
    // A whole of 0 counts as complete. The cast cuts the fraction off, so 2 of 3 gives 66, and 100
    // appears only when part reaches whole.
    if (whole == 0) return 100;
    return static_cast<int>(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

}  // namespace

CITProtocol::CITProtocol(CPortBase* port, IITFinish* finish, IProgress* progress,
                         uint8_t* messageBuffer, uint32_t messageBufferSize, bool useDisplay)
    : CITBase(port, kProtocolVersion),
      progress(progress),
      finish(finish),
      portBase(port),
      chunkSize(ChunkSizeFor(messageBufferSize)),
      messageBuffer(messageBuffer),
      messageBufferSize(messageBufferSize),
      useDisplay(useDisplay) {
    chunk = std::make_unique_for_overwrite<uint8_t[]>(std::max<uint32_t>(chunkSize, 1));
}

CITProtocol::~CITProtocol() = default;

// Failures found here go through Fail like later ones, so finish may be called before Start
// returns. reported and abandoned are not cleared, so a driver serves one transfer.
bool CITProtocol::Start(const uint8_t* data, uint32_t size) {
    success = false;
    imageData = data;
    imageSize = size;
    if (messageBufferSize < kMinMessageSize || chunkSize == 0) {
        Fail(wxString::Format("ERROR: The instrument's message size (%u bytes) is too small.",
                              messageBufferSize));
    } else if (useDisplay) {
        state = State::OpeningDisplay;
        OpenDisplay();
    } else {
        QueryLayout();
    }
    return true;
}

// reported keeps a late Fail from calling finish, and abandoned keeps it from showing a text. The
// early return matters when the driver's own failure makes the engine call back in here.
void CITProtocol::Abandon() {
    if (reported) return;
    reported = true;
    abandoned = true;
    StopTimeout();
    state = State::Failed;
    success = false;
}

void CITProtocol::SendRequest(CMsgBase& message, State next) {
    CMsgBuffer buffer(messageBuffer, messageBufferSize * 8);
    message.Write(buffer);
    // State and timer first: a send that fails reports to OnError before
    // Send returns, and the failure it leaves must stand.
    state = next;
    StartTimeout(kReplyTimeoutMs);
    Send(buffer);
}

void CITProtocol::OpenDisplay() {
    display.reset();
    displayProgress = -1;
    display = std::make_unique<UI::CUIProtocol>(portBase, this);
    display->QueryInfo();
}

void CITProtocol::OnUIInfo(bool, unsigned count, const UI::UIFieldInfo* fields) {
    for (unsigned i = 0; fields && i < count; ++i) {
        if (fields[i].kind == 0) textField = true;
    }
    if (state != State::OpeningDisplay) {
        Fail(kUnexpected);
        return;
    }
    // If Begin is accepted, OnUIBegin continues the chain; otherwise it must continue here, or the
    // transfer would stop.
    if (!display || display->Begin() != 0) QueryLayout();
}

void CITProtocol::OnUIBegin(bool) {
    if (state != State::OpeningDisplay) {
        Fail(kUnexpected);
        return;
    }
    QueryLayout();
}

void CITProtocol::OnUIEnd(bool) {
    if (state != State::Finished) {
        Fail(kUnexpected);
        return;
    }
    Finish();
}

void CITProtocol::QueryLayout() {
    CQryInfo query(*this);
    SendRequest(query, State::AwaitInfo);
}

void CITProtocol::OnReply(const CRpyInfo& message) {
    StopTimeout();
    if (state != State::AwaitInfo) {
        Fail(kUnexpected);
        return;
    }
    const RegionList& regions = message.lists[0];
    if (regions.UsableCount() == 0) {
        Fail("ERROR: The instrument reports no store to update.");
        return;
    }
    const RegionEntry& store = regions.entries[0];
    startAddress = store.values[0];
    const uint32_t blockSize = store.values[2];
    if (blockSize == 0) {
        Fail("ERROR: The instrument reports an erase block size of 0.");
        return;
    }
    // Rounded up so that a partly filled last block is erased too: 100000 bytes in blocks of 65536
    // need 2. An image of 0 bytes gives 0 blocks, yet one erase still goes out, and the >= in its
    // acknowledgement ends the phase.
    eraseBlocks = static_cast<uint32_t>(
        std::ceil(static_cast<double>(imageSize) / static_cast<double>(blockSize)));
    erasedBlocks = 0;
    if (useDisplay) {
        if (textField) ShowDisplayText("Erasing...");
        ShowDisplayProgress(0);
    }
    progress->ShowMessage("Freeing space for update...");
    progress->ShowProgress(0);
    SendErase();
}

void CITProtocol::SendErase() {
    CReqErase erase(*this);
    erase.word0 = 0;
    erase.word2 = 0;
    erase.block = erasedBlocks;
    SendRequest(erase, State::AwaitErase);
}

void CITProtocol::OnReply(const CAckErase& message) {
    StopTimeout();
    if (state != State::AwaitErase) {
        Fail(kUnexpected);
        return;
    }
    if (message.result != 0) {
        Fail(wxString::Format("ERROR: The instrument refused to erase its store (result %u).",
                              message.result));
        return;
    }
    ++erasedBlocks;
    if (erasedBlocks >= eraseBlocks) {
        progress->ShowProgress(100);
        wxMilliSleep(kEraseSettleMs);
        if (useDisplay && textField) ShowDisplayText("Receiving...");
        StartSending();
        return;
    }
    const int p = Percent(erasedBlocks, eraseBlocks);
    progress->ShowProgress(p);
    // Erasing takes the first 30 points of the display's bar: after 1 of 4 blocks p is 25 and the
    // bar shows 7.
    if (useDisplay) ShowDisplayProgress(static_cast<int>(p / 3.3333333333333335));
    SendErase();
}

void CITProtocol::StartSending() {
    progress->ShowMessage("Sending update...");
    success = false;
    dataSum = 0;
    remaining = imageSize;
    position = 0;
    CReqXfrBegin begin(*this);
    begin.memory = 0;
    begin.word2 = 0;
    begin.address = startAddress;
    begin.length = imageSize;
    SendRequest(begin, State::AwaitXfrBegin);
}

void CITProtocol::OnReply(const CAckXfrBegin& message) {
    StopTimeout();
    if (state != State::AwaitXfrBegin) {
        Fail(kUnexpected);
        return;
    }
    if (message.result != 0) {
        Fail("ERROR: Unable to initiate data transfer.");
        return;
    }
    // The data phase starts as if a first chunk had been acknowledged.
    state = State::AwaitXfrData;
    StartTimeout(kReplyTimeoutMs);
    // This calls the CAckXfrData overload, which sends the first chunk. It stops the timer armed
    // above, and SendRequest arms it anew.
    CAckXfrData start(*this);
    start.result = 0;
    OnReply(start);
}

void CITProtocol::OnReply(const CAckXfrData& message) {
    StopTimeout();
    if (state != State::AwaitXfrData) {
        Fail(kUnexpected);
        return;
    }
    if (message.result != 0) {
        Fail(wxString::Format("ERROR: The instrument refused the update data (result %u).",
                              message.result));
        return;
    }
    // remaining already excludes the chunk just acknowledged, since it is lowered on sending. The
    // display's bar runs from 30 to 100 in this phase: at p = 50 it shows 65.
    const int p = Percent(imageSize - remaining, imageSize);
    progress->ShowProgress(p);
    if (useDisplay) ShowDisplayProgress(static_cast<int>(p / 1.4285714285714286 + 30));
    SendNextChunkOrEnd();
}

void CITProtocol::SendNextChunkOrEnd() {
    // With chunks of 65536, an image of 150000 bytes goes out as 65536, 65536 and 18928, one for
    // each acknowledgement; the next one finds remaining at 0 and sends the checksum.
    if (remaining > 0) {
        const uint32_t n = std::min(chunkSize, remaining);
        std::memcpy(chunk.get(), imageData + position, n);
        CReqXfrData data(*this);
        data.length = n;
        data.data = chunk.get();
        SendRequest(data, State::AwaitXfrData);
        dataSum += Sum16(chunk.get(), n, 0);
        position += n;
        remaining -= n;
        return;
    }
    CReqXfrEnd end(*this);
    // Only the low 16 bits are sent: a total of 70000 becomes 4464. A wrap of the 32-bit dataSum
    // would not change them.
    end.checksum = static_cast<uint16_t>(dataSum & 0xFFFF);
    SendRequest(end, State::AwaitXfrEnd);
}

void CITProtocol::OnReply(const CAckXfrEnd& message) {
    StopTimeout();
    if (state != State::AwaitXfrEnd) {
        Fail(kUnexpected);
        return;
    }
    if (message.result != 0) {
        Fail(wxString::Format(
            "ERROR: The instrument did not accept the update's checksum (result %u).",
            message.result));
        return;
    }
    // Finished must be set before End is called, since OnUIEnd accepts no other state.
    state = State::Finished;
    success = true;
    if (useDisplay && display && display->End() == 0) return;  // OnUIEnd finishes
    Finish();
}

void CITProtocol::Finish() { ReportDone(success); }

void CITProtocol::ReportDone(bool succeeded) {
    if (reported) return;
    // Set before the call, because finish may come back into this driver through Abandon.
    reported = true;
    finish->OnTransferDone(succeeded);
}

void CITProtocol::OnReply(const CAckReset&) { StopTimeout(); }

void CITProtocol::OnTimeout() { Fail("ERROR: Timeout: No reply from synth"); }

void CITProtocol::OnError(const PortError& error) {
    if (state == State::Finished) return;  // the instrument restarts and leaves the bus
    Fail(wxString::Format("CITProtocol::OnError %u (%s)", error.code, GetErrorText(error)));
}

void CITProtocol::Fail(const wxString& text) {
    StopTimeout();
    state = State::Failed;
    success = false;
    // Whoever abandoned the transfer has said why; what arrives later is
    // not news.
    if (abandoned) return;
    progress->ShowFailure(text);
    // The engine ends the update too, without a message of its own.
    ReportDone(false);
}

void CITProtocol::ShowDisplayProgress(int value) {
    // The bar changes about a hundred times in a whole transfer; resending an
    // unchanged value would put a display frame, and a wait for its write,
    // in front of every chunk.
    if (!display || value == displayProgress) return;
    // The value is remembered only once accepted, so a refused one is tried again at the next
    // call.
    if (display->SetProgress(static_cast<uint32_t>(value)) == 0) displayProgress = value;
}

void CITProtocol::ShowDisplayText(const char* text) {
    if (display) display->SetText(text);
}
