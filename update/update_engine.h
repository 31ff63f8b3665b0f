#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "comm/ctrl/ctrl_base.h"
#include "comm/msg_base.h"
#include "comm/timeout_handler.h"
#include "update/it_finish.h"
#include "update/port_state.h"

class CITProtocol;
class IProgress;

// Drives the instrument through an update over the Ctrl protocol: checks the
// embedded image, identifies each connected instrument, reboots it into its
// update mode when needed, hands the image to a CITProtocol, restarts the
// instrument and compares the version and build it then reports with the
// image's. Reports everything through IProgress and, after a verified update,
// through the installed IUpdateDoneSink. A failure is final for the run.
//
// It registers itself in the port's Ctrl slot. GUI thread only.
class CUpdateEngine : public Torvin::Comm::Ctrl::CCtrlBase,
                      public IITFinish,
                      public Torvin::Comm::CTimeoutHandler {
public:
    enum class State {
        Idle,
        Failed,
        AwaitOSVersion,
        AwaitBootVersion,
        AwaitMode,
        RebootRequested,
        Rebooting,
        AwaitProtocols,
        Transferring,
        RestartRequested,
        Restarting,
    };

    static constexpr int kReplyTimeoutMs = 20000;
    // How long the engine waits, unless told otherwise, for the instrument
    // to come back from a reboot. The program gives it the bound of the
    // instrument it opens (SetRebootTimeout).
    static constexpr int kRebootTimeoutMs = 5 * 60 * 1000;
    // The largest request of the engine (19 bytes) and of the transfer
    // driver (CReqXfrBegin, 30 bytes) must fit the message buffer, and a
    // data request must carry at least one byte.
    static constexpr uint32_t kMinMessageSize = 30;
    // No request is larger than a full data chunk in its frame.
    static constexpr uint32_t kMaxMessageSize = 65536 + 22;

    // On the USB port of the main window.
    CUpdateEngine(IProgress* progress, Torvin::USB::CPortUSB* port);
    // On any port, with `state` answering for it; `state` must outlive the
    // engine.
    CUpdateEngine(IProgress* progress, Torvin::Comm::CPortBase* port, const IPortState* state);
    ~CUpdateEngine();

    // Checks the embedded container and its OS image and shows the image's
    // version; false (with the error shown) when they do not validate.
    bool LoadImage(const uint8_t* data, uint32_t size);
    // Starts an update with these bytes, which must stay valid for the
    // engine's life; true when the first request has been sent.
    bool ProcessFile(const uint8_t* data, uint32_t size);
    bool IsBusy() const { return state != State::Idle && state != State::Failed; }
    // How long the next reboot is waited for, in milliseconds (at least 1).
    void SetRebootTimeout(int milliseconds) {
        rebootTimeoutMs = milliseconds > 0 ? milliseconds : 1;
    }
    int GetRebootTimeout() const { return rebootTimeoutMs; }
    State GetState() const { return state; }
    // The instrument's OS from its last identification (0xFFFF when it could
    // not tell) and the embedded image's, as version and build.
    std::pair<uint16_t, uint16_t> GetOSVersion() const { return {osVersion, osBuild}; }
    std::pair<uint16_t, uint16_t> GetImageVersion() const { return {imageVersion, imageBuild}; }
    // Told true when the engine becomes busy and false as soon as it is not
    // (success, failure, the engine destroyed while busy), on the GUI thread.
    void SetBusyListener(std::function<void(bool)> listener);
    // The driver of the current or last update, or null.
    CITProtocol* GetDriver() const { return driver.get(); }

    // "v2.14", or "v3.01, build 17" for odd versions.
    static wxString FormatVersion(uint16_t version, uint16_t build);

    // CProtocolBase
    void OnOpen() override;
    void OnClose() override;
    void OnError(const Torvin::Comm::PortError& error) override;

    // CCtrlBase: the host handles three of the replies.
    void OnRequest(const Torvin::Comm::Ctrl::CReqSetSerial&) override {}
    void OnRequest(const Torvin::Comm::Ctrl::CQryVersionSpec&) override {}
    void OnRequest(const Torvin::Comm::Ctrl::CReqBoot&) override {}
    void OnRequest(const Torvin::Comm::Ctrl::CReqReboot&) override {}
    void OnRequest(const Torvin::Comm::Ctrl::CQryProtocol&) override {}
    void OnRequest(const Torvin::Comm::Ctrl::CQryVersion&) override {}
    void OnReply(const Torvin::Comm::Ctrl::CAckSetSerial&) override {}
    void OnReply(const Torvin::Comm::Ctrl::CRpyVersionSpec& message) override;
    void OnReply(const Torvin::Comm::Ctrl::CRpyProtocol& message) override;
    void OnReply(const Torvin::Comm::Ctrl::CRpyVersion& message) override;

    // The port opened with a device of this version and build, or closed.
    virtual void OnDeviceInfo(uint16_t version, uint16_t build);
    virtual void OnDeviceClosed();

    // IITFinish
    void OnTransferDone(bool success) override;

    // CTimeoutHandler
    void OnTimeout() override;

private:
    // Answers for the port through ownedState when given, else through state.
    CUpdateEngine(IProgress* progress, Torvin::Comm::CPortBase* port, const IPortState* state,
                  std::unique_ptr<IPortState> ownedState);

    // Enters `next`, telling the busy listener when busy changes.
    void SetState(State next);
    bool CheckReady();
    // Builds the message in the message buffer and sends it; with `timed`,
    // arms the reply timer.
    void SendRequest(Torvin::Comm::CMsgBase& message, State next, bool timed);
    void SendVersionSpecQuery(uint32_t target, State next);
    void SendModeQuery();
    void SendReboot(uint32_t mode, State next);
    void StartTransfer();
    void DropDriver();
    void Fail(const wxString& text);
    wxString ProductName() const;

    bool useDisplay = false;
    uint16_t osVersion = 0;
    uint16_t osBuild = 0;
    State state = State::Failed;
    IProgress* progress;
    Torvin::Comm::CPortBase* port;
    const IPortState* portState;
    std::unique_ptr<IPortState> ownedPortState;
    std::unique_ptr<CITProtocol> driver;
    int32_t rebootAttempts = 0;
    int rebootTimeoutMs = kRebootTimeoutMs;
    uint32_t imageSize = 0;
    const uint8_t* imageData = nullptr;
    uint16_t imageBuild = 0;
    uint16_t imageVersion = 0;
    uint32_t messageBufferSize = 0;
    std::unique_ptr<uint8_t[]> messageBuffer;
    std::function<void(bool)> busyListener;
};
