#pragma once

#include <cstdint>
#include <memory>

#include "comm/it/it_base.h"
#include "comm/msg_base.h"
#include "comm/timeout_handler.h"
#include "comm/ui/ui_protocol.h"
#include "update/it_finish.h"

class IProgress;

// The host side of one image transfer: opens the instrument's display when
// asked to, learns the store's layout, erases as many blocks as the image
// needs, sends the image in chunks with a closing 16-bit byte sum, hands the
// display back and reports success through IITFinish. Every request waits for
// its acknowledgement under a 20 s reply timer. A failure shows its message,
// stops the driver for good and reports the failed transfer through
// IITFinish. The end of a transfer is reported once, whatever follows it.
//
// The creator registers the driver on the port and unregisters it before
// destroying it. GUI thread only.
class CITProtocol : public Torvin::Comm::IT::CITBase,
                    public Torvin::Comm::UI::IUIFinish,
                    public Torvin::Comm::CTimeoutHandler {
public:
    enum class State {
        Created,
        OpeningDisplay,
        AwaitInfo,
        AwaitErase,
        AwaitXfrBegin,
        AwaitXfrData,
        AwaitXfrEnd,
        Finished,
        Failed,
    };

    static constexpr uint32_t kProtocolVersion = 1;
    static constexpr int kReplyTimeoutMs = 20000;
    // Frame header, CRC and the length field of a data request.
    static constexpr uint32_t kDataOverhead = 22;
    static constexpr uint32_t kMaxChunkSize = 65536;
    // The largest request the driver sends apart from data (CReqXfrBegin).
    static constexpr uint32_t kMinMessageSize = 30;

    // The message buffer (messageBufferSize bytes) belongs to the caller and
    // must outlive the driver; every request is built in it.
    CITProtocol(Torvin::Comm::CPortBase* port, IITFinish* finish, IProgress* progress,
                uint8_t* messageBuffer, uint32_t messageBufferSize, bool useDisplay);
    ~CITProtocol();

    // Starts the transfer of the `size` bytes at `data`, which must stay
    // valid until the driver is finished or destroyed. Always true.
    bool Start(const uint8_t* data, uint32_t size);
    // Whoever started the transfer has failed on its own (the instrument
    // left, the port broke): stop waiting and sending, silently, and report
    // nothing more. Does nothing once the end has been reported.
    void Abandon();

    State GetState() const { return state; }
    uint32_t GetChunkSize() const { return chunkSize; }
    // The display of this transfer, or null.
    Torvin::Comm::UI::CUIProtocol* GetDisplay() const { return display.get(); }

    // CProtocolBase
    void OnError(const Torvin::Comm::PortError& error) override;

    // CITBase: the host handles the six replies to its requests.
    void OnRequest(const Torvin::Comm::IT::CReqChecksum&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqMemWrite&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqMemDump&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqReset&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqErase&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqXfrEnd&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqXfrData&) override {}
    void OnRequest(const Torvin::Comm::IT::CReqXfrBegin&) override {}
    void OnRequest(const Torvin::Comm::IT::CQryInfo&) override {}
    void OnReply(const Torvin::Comm::IT::CRpyChecksum&) override {}
    void OnReply(const Torvin::Comm::IT::CAckMemWrite&) override {}
    void OnReply(const Torvin::Comm::IT::CAckMemDump&) override {}
    void OnReply(const Torvin::Comm::IT::CAckReset& message) override;
    void OnReply(const Torvin::Comm::IT::CAckErase& message) override;
    void OnReply(const Torvin::Comm::IT::CAckXfrEnd& message) override;
    void OnReply(const Torvin::Comm::IT::CAckXfrData& message) override;
    void OnReply(const Torvin::Comm::IT::CAckXfrBegin& message) override;
    void OnReply(const Torvin::Comm::IT::CRpyInfo& message) override;

    // IUIFinish: the display's answers. Their failed flags do not matter:
    // without a display the transfer simply goes on.
    void OnUIBegin(bool failed) override;
    void OnUIEnd(bool failed) override;
    void OnUIInfo(bool failed, unsigned count,
                  const Torvin::Comm::UI::UIFieldInfo* fields) override;

    // CTimeoutHandler
    void OnTimeout() override;

private:
    // Builds the message in the message buffer, sends it, enters `next` and
    // arms the reply timer.
    void SendRequest(Torvin::Comm::CMsgBase& message, State next);
    void OpenDisplay();
    void QueryLayout();
    void SendErase();
    void StartSending();
    void SendNextChunkOrEnd();
    void Finish();
    // Tells the engine how the transfer ended, the first time only.
    void ReportDone(bool succeeded);
    // Ends in Failed, showing `text`.
    void Fail(const wxString& text);
    void ShowDisplayProgress(int value);
    void ShowDisplayText(const char* text);

    uint32_t eraseBlocks = 0;
    uint32_t erasedBlocks = 0;
    uint32_t startAddress = 0;
    uint32_t dataSum = 0;
    uint32_t remaining = 0;
    uint32_t position = 0;
    const uint8_t* imageData = nullptr;
    uint32_t imageSize = 0;
    IProgress* progress;
    IITFinish* finish;
    Torvin::Comm::CPortBase* portBase;
    State state = State::Created;
    std::unique_ptr<Torvin::Comm::UI::CUIProtocol> display;
    std::unique_ptr<uint8_t[]> chunk;
    uint32_t chunkSize;
    uint8_t* messageBuffer;
    uint32_t messageBufferSize;
    bool useDisplay;
    bool textField = false;
    // The value last sent to the display's progress bar; -1 before any.
    int displayProgress = -1;
    bool success = false;
    bool reported = false;
    // Abandon was called: nothing is shown any more.
    bool abandoned = false;
};
