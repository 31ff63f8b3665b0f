/*
 * Takes an instrument through an OS update as a state machine run by the port's callbacks. An open
 * in Idle starts identification, which ends by enabling the update. ProcessFile then asks for the
 * mode, reboots into update mode if needed, and has a CITProtocol driver send the container; after
 * a second reboot the version found decides whether the update worked. CheckReady must succeed
 * before the first request, as it allocates the message buffer that engine and driver share. A
 * failure leads to Failed, which no handler here leaves.
 */
#include "update/update_engine.h"

#include <algorithm>
#include <utility>

#include "comm/ctrl/ctrl_messages.h"
#include "comm/msg_buffer.h"
#include "image/bin_file.h"
#include "image/cab_file.h"
#include "update/it_protocol.h"
#include "update/progress.h"
#include "update/update_done_sink.h"
#include "usb/port_error_codes.h"
#include "usb/port_usb.h"
#include "usb/usb_device_info.h"
#include "usb/usb_result.h"

using namespace Torvin::Comm;
using namespace Torvin::Comm::Ctrl;
using Torvin::USB::CPortUSB;
using Torvin::USB::CUSBDeviceInfo;

namespace {

constexpr const char* kInstrumentName = "Sorvel Tamby";
constexpr const char* kUnexpected = "Unexpected message. State seems broken.";

// The display protocol's slot and the version the driver speaks.
constexpr uint32_t kUISlot = 6;
constexpr uint32_t kUIVersion = 1;

class CPortUSBState final : public IPortState {
public:
    explicit CPortUSBState(const CPortUSB* port) : port(port) {}
    bool IsOpen() const override { return port->IsOpen(); }
    const CUSBDeviceInfo* GetDeviceInfo() const override { return port->GetDeviceInfo(); }

private:
    const CPortUSB* port;
};

// The port codes of failed bulk and interrupt reads: they arrive when the
// instrument leaves the bus to reboot.
bool IsReadFailure(uint32_t code) {
    return code == Torvin::USB::PortCodeFromUSBCode(Torvin::USB::kUsbReadFailed) ||
           code == Torvin::USB::PortCodeFromUSBCode(Torvin::USB::kUsbInterruptReadFailed);
}

}  // namespace

CUpdateEngine::CUpdateEngine(IProgress* progress, CPortUSB* port)
    : CUpdateEngine(progress, port, nullptr, std::make_unique<CPortUSBState>(port)) {}

CUpdateEngine::CUpdateEngine(IProgress* progress, CPortBase* port, const IPortState* portState)
    : CUpdateEngine(progress, port, portState, nullptr) {}

// Members are initialised in the order of their declaration, so portState has to be declared
// before ownedPortState: after the move ownedState is null, and the choice would fall on the
// parameter, which the USB constructor passes as null.
CUpdateEngine::CUpdateEngine(IProgress* progress, CPortBase* port, const IPortState* portState,
                             std::unique_ptr<IPortState> ownedState)
    : CCtrlBase(port),
      progress(progress),
      port(port),
      portState(ownedState ? ownedState.get() : portState),
      ownedPortState(std::move(ownedState)) {
    // An OnOpen delivered while registering finds the engine failed and
    // changes nothing; identification starts with the next open.
    state = State::Failed;
    port->RegisterProtocol(*this);
    state = State::Idle;
}

CUpdateEngine::~CUpdateEngine() {
    // Neither the driver nor the engine may stay reachable from the port.
    DropDriver();
    if (port->IsRegistered(this)) port->UnregisterProtocol(*this);
    // An update cut short by closing the program: busy no more.
    if (busyListener && IsBusy()) busyListener(false);
}

// An odd version number gets its build appended, an even one does not: 105 with build 7 gives
// "v1.05, build 7", while 110 gives "v1.10".
wxString CUpdateEngine::FormatVersion(uint16_t version, uint16_t build) {
    const wxString suffix = version % 2 ? wxString::Format(", build %d", build) : wxString();
    return wxString::Format("v%.2f%s", version / 100.0, suffix);
}

// Checks the container and the image in its first region, but keeps only version and build.
// OnDeviceInfo compares these with the restarted instrument, so this has to run for the same file
// that ProcessFile sends. A failed load leaves the earlier numbers in place.
bool CUpdateEngine::LoadImage(const uint8_t* data, uint32_t size) {
    CCabFile container(data, size);
    if (!container.IsValid()) {
        progress->ShowStatus("ERROR: Resource CAB-file does not validate.");
        progress->ShowFailure("ERROR: Resource CAB-file does note validate.");
        return false;
    }
    if (container.GetRegionOffset(0) == 0) {
        const wxString text = "ERROR: Resource CAB-file parse error.";
        progress->ShowStatus(text);
        progress->ShowFailure(text);
        return false;
    }
    CBinFile image(data + container.GetRegionOffset(0), container.GetRegionSize(0));
    if (!image.Validate()) {
        const wxString text = "ERROR: OS BinFile seems broken. Checksum does not match.";
        progress->ShowStatus(text);
        progress->ShowFailure(text);
        return false;
    }
    imageVersion = image.GetVersion();
    imageBuild = image.GetBuild();
    progress->ShowOSVersion(FormatVersion(imageVersion, imageBuild));
    return true;
}

// The state test comes first because success replaces messageBuffer: during a transfer that would
// free the memory in which the driver builds its requests. A refusal leaves the state as it was,
// so the call can be repeated.
bool CUpdateEngine::CheckReady() {
    if (state != State::Idle) {
        progress->ShowMessage("Cannot process files if not idle.");
        return false;
    }
    if (!portState->IsOpen()) {
        progress->ShowFailure(wxString::Format("ERROR: No %s connected.", kInstrumentName));
        return false;
    }
    const uint32_t size = port->GetMaxMessageSize();
    if (size < kMinMessageSize) {
        progress->ShowFailure(wxString::Format(
            "ERROR: The instrument's message size (%u bytes) is too small.", size));
        return false;
    }
    messageBufferSize = std::min(size, kMaxMessageSize);
    messageBuffer = std::make_unique<uint8_t[]>(messageBufferSize);
    return true;
}

// Keeps the pointer without copying the data, and the driver reads it chunk by chunk, possibly
// after a reboot, so the bytes must stay valid until the transfer ends. The whole container is
// sent, not just the image within it. True says only that the update was set going; the outcome
// comes through progress.
bool CUpdateEngine::ProcessFile(const uint8_t* data, uint32_t size) {
    imageData = data;
    imageSize = size;
    if (!CheckReady()) return false;
    CCabFile container(data, size);
    if (!container.IsValid()) {
        const wxString text = "ERROR: CAB-file header is invalid.";
        progress->ShowStatus(text);
        progress->ShowFailure(text);
        return false;
    }
    rebootAttempts = 0;
    SendModeQuery();
    return true;
}

void CUpdateEngine::SendRequest(CMsgBase& message, State next, bool timed) {
    CMsgBuffer buffer(messageBuffer.get(), messageBufferSize * 8);
    message.Write(buffer);
    // State and timer first: a send that fails reports to OnError before
    // Send returns, and the failure it leaves must stand.
    SetState(next);
    if (timed) StartTimeout(kReplyTimeoutMs);
    Send(buffer);
}

void CUpdateEngine::SendVersionSpecQuery(uint32_t target, State next) {
    CQryVersionSpec query(this);
    query.target = target;
    SendRequest(query, next, true);
}

void CUpdateEngine::SendModeQuery() {
    CQryVersion query(this);
    SendRequest(query, State::AwaitMode, true);
}

void CUpdateEngine::SendReboot(uint32_t mode, State next) {
    CReqReboot reboot(this);
    reboot.mode = mode;
    // An instrument that takes the request leaves the bus at once; one that
    // stays connected and silent would otherwise leave the engine busy for
    // good. Once the port has closed, the wait for it to open again has the
    // generous bound of the device profile.
    SendRequest(reboot, next, true);
}

// Without a device record version and build count as 0, which in Restarting means a failed update
// unless the image has the same numbers.
void CUpdateEngine::OnOpen() {
    const CUSBDeviceInfo* info = portState->GetDeviceInfo();
    OnDeviceInfo(info ? info->GetVersion() : 0, info ? info->GetBuild() : 0);
}

void CUpdateEngine::OnClose() { OnDeviceClosed(); }

void CUpdateEngine::OnDeviceInfo(uint16_t version, uint16_t build) {
    switch (state) {
        case State::Idle:
            if (CheckReady())
                SendVersionSpecQuery(CQryVersionSpec::kTargetOS, State::AwaitOSVersion);
            break;
        case State::Rebooting:
            // The mode is asked again after the reboot, and this request's reply timer takes over
            // from the reboot timer.
            SendModeQuery();
            break;
        case State::Restarting:
            StopTimeout();
            // Both numbers must match: with an image of 105, build 7, an instrument reporting 105,
            // build 6 has failed. UpdateDone runs while the state is still Restarting.
            if (version == imageVersion && build == imageBuild) {
                progress->ShowMessage("Update completed successfully.");
                if (IUpdateDoneSink* sink = GetUpdateDoneSink()) sink->UpdateDone();
                SetState(State::Idle);
            } else {
                Fail(wxString::Format(
                    "ERROR: Update seems to have failed. %s has version %d, build %d",
                    ProductName(), version, build));
            }
            break;
        default:
            // The instrument went and came back while the engine did not
            // wait for that.
            Fail(wxString::Format("ERROR: The %s reconnected unexpectedly.", kInstrumentName));
            break;
    }
}

// A close is the expected answer to a reboot request, so RebootRequested and RestartRequested move
// on and start the reboot timer. In Idle it only withdraws the update; elsewhere it is a failure.
void CUpdateEngine::OnDeviceClosed() {
    switch (state) {
        case State::Idle:
            if (portState->GetDeviceInfo()) {
                progress->ShowMessage(wxString::Format("%s disconnected.", ProductName()));
            } else {
                progress->ShowMessage(
                    wxString::Format("Please connect your %s to the USB port.", kInstrumentName));
            }
            progress->EnableUpdate(false);
            break;
        case State::RebootRequested:
            progress->ShowMessage("Rebooting to update mode...");
            SetState(State::Rebooting);
            StartTimeout(rebootTimeoutMs);
            break;
        case State::RestartRequested:
            progress->ShowMessage("Waiting for reboot to complete...");
            SetState(State::Restarting);
            StartTimeout(rebootTimeoutMs);
            break;
        default:
            if (portState->GetDeviceInfo()) {
                Fail(wxString::Format("ERROR: Lost contact with %s.", ProductName()));
            } else {
                Fail("ERROR: Lost contact with instrument");
            }
            break;
    }
}

// Identification asks for the OS version, then the boot version. An unknown OS version is kept as
// 0xFFFF, which suppresses the closing status line. An unknown boot version is reported but does
// not hold back the update.
void CUpdateEngine::OnReply(const CRpyVersionSpec& message) {
    StopTimeout();
    if (state == State::AwaitOSVersion) {
        if (message.status == CRpyVersionSpec::kStatusUnknown) {
            progress->ShowStatus("Connected, but unable to get OS version and build.");
            osVersion = 0xFFFF;
            osBuild = 0xFFFF;
        } else {
            osVersion = message.GetVersion();
            osBuild = message.GetBuild();
        }
        SendVersionSpecQuery(CQryVersionSpec::kTargetBoot, State::AwaitBootVersion);
    } else if (state == State::AwaitBootVersion) {
        if (message.status == CRpyVersionSpec::kStatusUnknown) {
            progress->ShowStatus("Connected, but unable to get boot version and build.");
        }
        // Idle is set before the update is enabled, so that a ProcessFile called straight from
        // EnableUpdate passes the state test in CheckReady.
        SetState(State::Idle);
        progress->EnableUpdate(true);
        if (osVersion != 0xFFFF && osBuild != 0xFFFF) {
            progress->ShowStatus(
                wxString::Format("Your current OS is %s.", FormatVersion(osVersion, osBuild)));
        }
    }
}

// Allows one reboot into update mode per ProcessFile: the first reply from another mode raises
// rebootAttempts from 0 to 1 and requests the reboot. If the reply after it still names another
// mode, the 1 ends the update instead of rebooting again.
void CUpdateEngine::OnReply(const CRpyVersion& message) {
    StopTimeout();
    if (state != State::AwaitMode) {
        Fail(kUnexpected);
    } else if (message.mode == CRpyVersion::kModeUpdate) {
        CQryProtocol query(this);
        SendRequest(query, State::AwaitProtocols, true);
    } else if (rebootAttempts != 0) {
        Fail("ERROR: Synth is still not in update mode after reboot.");
    } else {
        ++rebootAttempts;
        SendReboot(CRpyVersion::kModeUpdate, State::RebootRequested);
    }
}

void CUpdateEngine::OnReply(const CRpyProtocol& message) {
    StopTimeout();
    if (state != State::AwaitProtocols) {
        Fail(kUnexpected);
    } else if (!message.HasProtocol(CITProtocol::kProtocolId)) {
        Fail("ERROR: Instrument does not support IT-protocol.");
    } else {
        // A display version other than 1 counts as no display, and the update goes on without it.
        useDisplay =
            message.HasProtocol(kUISlot) && message.GetProtocolVersion(kUISlot) == kUIVersion;
        StartTransfer();
    }
}

// Registration comes before Start so that replies reach the driver. Transferring is set before
// Start because Start can report a failure at once, which OnTransferDone would otherwise take for
// a broken state.
void CUpdateEngine::StartTransfer() {
    rebootAttempts = 0;
    DropDriver();
    driver = std::make_unique<CITProtocol>(port, this, progress, messageBuffer.get(),
                                           messageBufferSize, useDisplay);
    port->RegisterProtocol(*driver);
    SetState(State::Transferring);
    driver->Start(imageData, imageSize);
}

// Must not be called from OnTransferDone: that runs inside a driver method, which would then
// return into a destroyed object.
void CUpdateEngine::DropDriver() {
    if (!driver) return;
    if (port->IsRegistered(driver.get())) port->UnregisterProtocol(*driver);
    driver.reset();
}

void CUpdateEngine::OnTransferDone(bool success) {
    if (state != State::Transferring) {
        Fail(kUnexpected);
    } else if (!success) {
        // The driver has already shown the reason, so the empty text sets Failed without a second
        // message.
        Fail(wxString());
    } else {
        progress->ShowMessage("Restarting...");
        SendReboot(CRpyVersion::kModeOS, State::RestartRequested);
    }
}

void CUpdateEngine::OnError(const PortError& error) {
    const bool waitingForBus = state == State::Idle || state == State::Failed ||
                               state == State::RebootRequested || state == State::RestartRequested;
    // The timer keeps running: if the port never closes after a reboot request, OnTimeout still
    // ends the wait.
    if (waitingForBus && IsReadFailure(error.code)) return;
    Fail(wxString::Format("CtrlProtocol::OnError %u (%s)", error.code, GetErrorText(error)));
}

void CUpdateEngine::OnTimeout() {
    if (state == State::Rebooting || state == State::Restarting) {
        Fail(wxString::Format("ERROR: The %s did not come back from its reboot.", kInstrumentName));
    } else {
        Fail("ERROR: Timeout: No reply from synth");
    }
}

void CUpdateEngine::SetBusyListener(std::function<void(bool)> listener) {
    busyListener = std::move(listener);
}

// Calls the listener only when the busy answer changes, not at each step, and after the state is
// stored, so a listener that asks the engine sees the new one.
void CUpdateEngine::SetState(State next) {
    const bool wasBusy = IsBusy();
    state = next;
    if (busyListener && IsBusy() != wasBusy) busyListener(IsBusy());
}

// Failed is set before the driver and progress are called, so a call back from them finds the
// engine stopped. The driver is silenced but not destroyed, since this may run inside one of its
// methods.
void CUpdateEngine::Fail(const wxString& text) {
    StopTimeout();
    SetState(State::Failed);
    // A transfer still running would otherwise time out later and speak
    // over this failure.
    if (driver) driver->Abandon();
    if (!text.empty()) progress->ShowFailure(text);
}

wxString CUpdateEngine::ProductName() const {
    const CUSBDeviceInfo* info = portState->GetDeviceInfo();
    return info ? info->GetProductName() : wxString();
}
