/*
 * Plays the instrument's side of the USB link. OnBulkOut hands each frame from the host to port_,
 * answers come back through Emit into outbox_, and Flush sends them once the lock is released.
 * Planned faults enter at Step, which alters the answer, the pipes or the next boot. A reboot has
 * two halves: Reboot notes the mode and leaves the bus, and OnDisconnected then runs Boot. mutex_
 * is not recursive, so the Firmware overrides and the private helpers other than Flush expect it
 * held and must not call the public methods that lock it.
 */
#include "sim/virtual_tamby.h"

#include "comm/crc16.h"
#include "comm/msg_buffer.h"
#include "driver/device_profile.h"

namespace tamby::sim {
namespace {

using Kind = TranscriptEntry::Kind;

constexpr std::uint8_t kInterface = 0;
// DeviceDescriptor and Interfaces hand out these indexes and String resolves them, so the two must
// agree. They start at 1 because index 0 in a USB descriptor means no string.
constexpr std::uint8_t kManufacturerString = 1;
constexpr std::uint8_t kProductString = 2;
constexpr std::uint8_t kSerialString = 3;
constexpr std::uint8_t kInterfaceString = 4;

// Widens char by char without decoding, so the result is right for ASCII text only.
std::u16string Widen(const std::string& text) { return {text.begin(), text.end()}; }

// Writes the value high byte first over four existing bytes: 0x00010017 at 0 gives 00 01 00 17.
// Nothing is checked here, so the caller ensures that at + 4 is within the vector.
void PutWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Appends the low byte first, as USB does, and drops whatever does not fit: 0x0289 in 2 bytes
// gives 89 02.
void PutLittle(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// The members are built in the order of the class: store_ reads config_, and the three sides take
// port_, so neither pair may be swapped there. The second lambda reads config_ when called, so a
// later MaxMessageSize fault needs no new port.
VirtualTamby::VirtualTamby(TambyConfig config)
    : config_(std::move(config)),
      store_(config_.storeSize, config_.eraseBlockSize),
      port_([this](std::span<const std::uint8_t> frame) { Emit(frame); },
            [this] { return config_.maxMessageSize; }),
      ctrl_(port_, *this),
      it_(port_, *this),
      ui_(port_, *this) {
    // Registered once and left alone by Boot, so this protocol is there in every mode.
    port_.RegisterProtocol(ctrl_);
    std::lock_guard lock(mutex_);
    Boot(kModeOS);
}

VirtualTamby::~VirtualTamby() = default;

void VirtualTamby::LoadStore(std::span<const std::uint8_t> container) {
    std::lock_guard lock(mutex_);
    store_.Load(container);
    // Boots in place, without leaving the bus; the mode asked for gives way to the update mode if
    // the store has no valid OS.
    Boot(kModeOS);
}

// Setting faults overwrite config_ and stay until set again, as ClearFaults does not restore them.
// The rest wait in faults_ until Step takes them.
void VirtualTamby::AddFault(const Fault& fault) {
    std::lock_guard lock(mutex_);
    switch (fault.kind) {
        case Fault::Kind::MaxMessageSize:
            config_.maxMessageSize = static_cast<std::uint32_t>(fault.value);
            break;
        case Fault::Kind::EraseBlockSize:
            config_.eraseBlockSize = static_cast<std::uint32_t>(fault.value);
            // The store got its block size at construction, so changing config_ alone would not
            // reach it.
            store_.SetBlockSize(config_.eraseBlockSize);
            break;
        case Fault::Kind::LinkRate:
            config_.linkRate = fault.value;
            break;
        case Fault::Kind::RebootTime:
            config_.rebootTime = std::chrono::milliseconds(fault.value);
            break;
        case Fault::Kind::ControlSilent:
            config_.controlSilent = true;
            break;
        case Fault::Kind::ControlSlow:
            config_.controlDelay = std::chrono::milliseconds(fault.value);
            break;
        default:
            faults_.Add(fault);
            break;
    }
}

void VirtualTamby::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.Clear();
    // Step may already have turned a fault into one of these two marks for a coming boot, so
    // emptying the plan is not enough.
    stayInOsMode_ = false;
    reportVersion_.reset();
}

void VirtualTamby::PullCable(std::optional<std::chrono::milliseconds> away) {
    // The host is told while the lock is held: the carrier cannot finish the
    // connection (OnDisconnected) under our feet.
    std::lock_guard lock(mutex_);
    LeaveLocked(away);
}

std::uint32_t VirtualTamby::Mode() const {
    std::lock_guard lock(mutex_);
    return mode_;
}

FirmwareVersion VirtualTamby::RunningVersion() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<FirmwareVersion> VirtualTamby::InstalledOs() const {
    std::lock_guard lock(mutex_);
    return store_.InstalledOs();
}

std::vector<std::uint8_t> VirtualTamby::StoreBytes() const {
    std::lock_guard lock(mutex_);
    const auto bytes = store_.Bytes();
    // Copied under the lock, so the caller's bytes do not change while an update goes on writing.
    return {bytes.begin(), bytes.end()};
}

bool VirtualTamby::IsConnected() const {
    std::lock_guard lock(mutex_);
    return host_ != nullptr;
}

bool VirtualTamby::IsDisplayLent() const {
    std::lock_guard lock(mutex_);
    return ui_.IsLent();
}

std::uint32_t VirtualTamby::RequestCount(Request request) const {
    std::lock_guard lock(mutex_);
    return faults_.Count(request);
}

TambyConfig VirtualTamby::GetConfig() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// ---- USB face

driver::UsbDeviceDescriptor VirtualTamby::DeviceDescriptor() const {
    driver::UsbDeviceDescriptor descriptor;
    descriptor.idVendor = driver::profile::kVendorId;
    descriptor.idProduct = driver::profile::kProductId;
    descriptor.iManufacturer = kManufacturerString;
    descriptor.iProduct = kProductString;
    descriptor.iSerialNumber = kSerialString;
    return descriptor;
}

std::vector<driver::UsbInterface> VirtualTamby::Interfaces() const {
    // The endpoint addresses keep the defaults of UsbInterface; SetPipeModeLocked reads them from
    // here too, so it names the same pipes the host sees.
    driver::UsbInterface control;
    control.number = kInterface;
    control.stringIndex = kInterfaceString;
    return {control};
}

std::optional<std::u16string> VirtualTamby::String(std::uint8_t index) const {
    switch (index) {
        case kManufacturerString:
            return u"Morvath Tonik AB";
        case kProductString:
            return u"Sorvel Tamby";
        case kSerialString: {
            // Only the serial number can change while running (SetSerial), so only this case needs
            // the lock.
            std::lock_guard lock(mutex_);
            return Widen(config_.serialNumber);
        }
        case kInterfaceString:
            return u"Control";
        default:
            return std::nullopt;
    }
}

std::chrono::milliseconds VirtualTamby::ControlDelay(const driver::SetupPacket& setup) {
    std::lock_guard lock(mutex_);
    const bool vendor = (setup.bmRequestType & usb::kRequestTypeMask) == usb::kRequestTypeVendor;
    return vendor ? config_.controlDelay : std::chrono::milliseconds(0);
}

driver::UsbStatus VirtualTamby::ControlRequest(const driver::SetupPacket& setup,
                                               std::span<const std::uint8_t>,
                                               std::vector<std::uint8_t>& dataIn) {
    std::lock_guard lock(mutex_);
    // Cleared before any return, so a stall or timeout leaves no old data behind.
    dataIn.clear();
    constexpr std::uint8_t kVendorDeviceIn = usb::kRequestDeviceToHost | usb::kRequestTypeVendor;
    constexpr std::uint8_t kVendorInterfaceIn = kVendorDeviceIn | usb::kRequestRecipientInterface;
    if (config_.controlSilent &&
        (setup.bmRequestType & usb::kRequestTypeMask) == usb::kRequestTypeVendor) {
        TranscriptEntry entry{Kind::Fault};
        entry.text = Fault::ControlSilent().Describe();
        transcript_.Add(std::move(entry));
        return driver::UsbStatus::Timeout;
    }
    // The whole request type is compared, so direction, type and recipient must all match: 0xC0
    // for the device here, 0xC1 for the interface below. Anything else ends in a stall.
    if (setup.bmRequestType == kVendorDeviceIn) {
        switch (setup.bRequest) {
            case 0:
                PutLittle(dataIn, config_.hardwareRev, 2);
                break;
            case 1:
                PutLittle(dataIn, config_.bootloaderId, 2);
                break;
            case 2:
                PutLittle(dataIn, mode_, 2);
                break;
            case 3:
                PutLittle(dataIn, config_.buildKind, 2);
                break;
            case 4:
                PutLittle(dataIn, running_.version, 2);
                break;
            case 5:
                PutLittle(dataIn, running_.build, 2);
                break;
            case 8:
                PutLittle(dataIn, config_.maxMessageSize, 4);
                break;
            default:
                return driver::UsbStatus::Stall;
        }
        return driver::UsbStatus::Ok;
    }
    if (setup.bmRequestType == kVendorInterfaceIn && setup.wIndex == kInterface) {
        if (setup.bRequest == 9) {
            PutLittle(dataIn, 0, 2);  // function 0: "Main"
            return driver::UsbStatus::Ok;
        }
        if (setup.bRequest == 6) {
            dataIn.assign(config_.interfaceDescription.begin(), config_.interfaceDescription.end());
            return driver::UsbStatus::Ok;
        }
    }
    return driver::UsbStatus::Stall;
}

// Runs one frame through the firmware under the lock, then sends the answers without it. The
// copied host pointer stays good during Flush because the carrier calls these operations one at a
// time, so OnDisconnected cannot come in between.
void VirtualTamby::OnBulkOut(std::uint8_t interfaceNumber, std::span<const std::uint8_t> data) {
    std::vector<Action> actions;
    driver::VirtualDeviceHost* host;
    {
        std::lock_guard lock(mutex_);
        if (host_ == nullptr || leaving_ || interfaceNumber != kInterface) return;
        std::vector<std::uint8_t> frame(data.begin(), data.end());
        transcript_.AddFrame(Kind::FrameIn, frame);
        // The buffer counts its length in bits in 32 bits, so more than 536,870,911 bytes would
        // overflow the product below, even if a fault has raised the message limit beyond that.
        if (frame.size() > config_.maxMessageSize || frame.size() > UINT32_MAX / 8) {
            transcript_.AddFrame(Kind::Dropped, std::move(frame),
                                 Torvin::Comm::kPortBufferSizeError);
            return;
        }
        const std::uint8_t* bytes = frame.data();
        Torvin::Comm::CMsgBuffer buffer(bytes, static_cast<std::uint32_t>(frame.size() * 8));
        // The buffer refers to the bytes of frame, which may therefore be moved into the
        // transcript only after processing.
        if (const std::uint32_t code = port_.ProcessFrame(buffer); code != 0) {
            transcript_.AddFrame(Kind::Dropped, std::move(frame), code);
        }
        // Cleared even if no answer was sent, so that a fault cannot spill over to the next
        // request.
        answerFaults_.clear();
        actions.swap(outbox_);
        host = host_;
    }
    Flush(std::move(actions), host);
}

void VirtualTamby::OnConnected(driver::VirtualDeviceHost& host) {
    std::lock_guard lock(mutex_);
    host_ = &host;
    leaving_ = false;
    // A new connection starts the IT side afresh but keeps the mode and the running version.
    it_.Reset();
    transcript_.Add({Kind::Arrived});
}

void VirtualTamby::OnDisconnected() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
    // Answers not yet handed to the host are lost with the connection.
    outbox_.clear();
    transcript_.Add({Kind::Left});
    // Only a reboot sets this; after a pulled cable the instrument comes back in the mode it had.
    if (pendingBoot_) {
        Boot(*pendingBoot_);
        pendingBoot_.reset();
    }
}

// ---- Firmware

StepAction VirtualTamby::Step(Request request) {
    // Faults due at this request act in four ways: through the returned action, through
    // answerFaults_ on the frame Emit builds, at once on the bus, or at a later boot. With several
    // Result faults the last one wins.
    StepAction action;
    for (const Fault& fault : faults_.Take(request)) {
        TranscriptEntry entry{Kind::Fault};
        entry.text = fault.Describe();
        transcript_.Add(std::move(entry));
        switch (fault.kind) {
            case Fault::Kind::NoAnswer:
                action.answer = false;
                break;
            case Fault::Kind::Result:
                action.result = static_cast<std::uint32_t>(fault.value);
                break;
            case Fault::Kind::CorruptCrc:
            case Fault::Kind::WrongLength:
            case Fault::Kind::WrongVersion:
            case Fault::Kind::Slow:
                answerFaults_.push_back(fault);
                break;
            case Fault::Kind::LeaveBus:
                action.answer = false;
                LeaveLocked(fault.away);
                break;
            case Fault::Kind::StayInOsMode:
                stayInOsMode_ = true;
                break;
            case Fault::Kind::ReportVersion:
                reportVersion_ =
                    FirmwareVersion{static_cast<std::uint16_t>(fault.value), fault.build};
                break;
            case Fault::Kind::NakBulkOut:
            case Fault::Kind::StallBulkIn:
            case Fault::Kind::StallBulkOut:
                // A fault on a bulk pipe also withholds the answer, while those on the interrupt
                // pipe below let it go out.
                action.answer = false;
                SetPipeModeLocked(fault.kind);
                break;
            case Fault::Kind::StallInterruptIn:
            case Fault::Kind::InterruptFlood:
                SetPipeModeLocked(fault.kind);
                break;
            default:
                break;
        }
    }
    return action;
}

void VirtualTamby::Reboot(std::uint32_t mode) {
    // An unknown mode is ignored: the instrument stays on the bus.
    if (mode != kModeOS && mode != kModeTest && mode != kModeUpdate) return;
    // The fault holds for one reboot: with it set, a request for kModeUpdate comes back in
    // kModeOS, and the next one is obeyed.
    pendingBoot_ = stayInOsMode_ ? kModeOS : mode;
    stayInOsMode_ = false;
    LeaveLocked(config_.rebootTime);
}

void VirtualTamby::SetSerial(std::uint32_t serial) {
    config_.serialNumber = std::to_string(serial);
}

// Settles mode and version together. Only an OS boot looks in the store; the other modes, and an
// OS boot without a valid image, report config_.boot.
void VirtualTamby::Boot(std::uint32_t mode) {
    std::optional<FirmwareVersion> os;
    if (mode == kModeOS) {
        os = store_.InstalledOs();
        // Without a valid OS the boot code stays in charge, in the update mode.
        if (!os) mode = kModeUpdate;
    }
    // A ReportVersion fault hides the store's version for one OS boot and waits through boots into
    // other modes. With 214 build 649 stored and 210 build 600 set, the first OS boot reports 210
    // and the next 214.
    running_ = os ? reportVersion_.value_or(*os) : config_.boot;
    if (os) reportVersion_.reset();
    mode_ = mode;
    it_.Reset();
    ui_.Reset();
    if (mode == kModeUpdate) {
        port_.RegisterProtocol(it_);
        if (config_.displayEnabled) port_.RegisterProtocol(ui_);
    } else {
        port_.UnregisterProtocol(it_);
        port_.UnregisterProtocol(ui_);
    }
    TranscriptEntry entry{Kind::Mode};
    entry.value = mode;
    transcript_.Add(std::move(entry));
}

// Does nothing without a host or once a departure has begun. Interfaces can be called here because
// it takes no lock.
void VirtualTamby::SetPipeModeLocked(Fault::Kind kind) {
    if (host_ == nullptr || leaving_) return;
    const driver::UsbInterface pipes = Interfaces().front();
    using Mode = driver::EndpointMode;
    switch (kind) {
        case Fault::Kind::NakBulkOut:
            return host_->SetEndpointMode(kInterface, pipes.bulkOut, Mode::Nak);
        case Fault::Kind::StallBulkIn:
            return host_->SetEndpointMode(kInterface, pipes.bulkIn, Mode::Halted);
        case Fault::Kind::StallBulkOut:
            return host_->SetEndpointMode(kInterface, pipes.bulkOut, Mode::Halted);
        case Fault::Kind::StallInterruptIn:
            return host_->SetEndpointMode(kInterface, pipes.interruptIn, Mode::Halted);
        case Fault::Kind::InterruptFlood:
            return host_->SetEndpointMode(kInterface, pipes.interruptIn, Mode::Flooding);
        default:
            return;
    }
}

void VirtualTamby::LeaveLocked(std::optional<std::chrono::milliseconds> rejoinAfter) {
    // The first departure wins: a second one before OnConnected clears leaving_ is dropped, along
    // with its rejoin time.
    if (host_ == nullptr || leaving_) return;
    leaving_ = true;
    host_->Disconnect(rejoinAfter);
}

void VirtualTamby::Emit(std::span<const std::uint8_t> frame) {
    Action action{std::chrono::milliseconds(0), {frame.begin(), frame.end()}};
    std::vector<std::uint8_t>& bytes = action.frame;
    // The version goes first because it needs a new CRC, which would undo a CorruptCrc applied
    // before it. In an 18-byte frame the CRC covers bytes 0 to 15 and goes, high byte first, into
    // 16 and 17.
    for (const Fault& fault : answerFaults_) {
        if (fault.kind == Fault::Kind::WrongVersion && bytes.size() >= 18) {
            PutWord(bytes, 8, static_cast<std::uint32_t>(fault.value));
            const std::uint16_t crc = Torvin::Comm::Crc16(bytes.data(), bytes.size() - 2, 0xFFFF);
            bytes[bytes.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
            bytes[bytes.size() - 1] = static_cast<std::uint8_t>(crc);
        }
    }
    for (const Fault& fault : answerFaults_) {
        if (fault.kind == Fault::Kind::WrongLength && bytes.size() >= 4) {
            // The CRC is not renewed here: a 22-byte frame claims 23 and keeps the CRC computed
            // before.
            PutWord(bytes, 0, static_cast<std::uint32_t>(bytes.size() + 1));
        } else if (fault.kind == Fault::Kind::CorruptCrc && !bytes.empty()) {
            bytes.back() ^= 0x5A;
        } else if (fault.kind == Fault::Kind::Slow) {
            // Delays add up: 100 and 200 give 300 ms.
            action.delay += std::chrono::milliseconds(fault.value);
        }
    }
    // Logged after the faults, so the transcript shows the bytes as the host gets them.
    transcript_.AddFrame(Kind::FrameOut, bytes);
    outbox_.push_back(std::move(action));
}

void VirtualTamby::Flush(std::vector<Action> actions, driver::VirtualDeviceHost* host) {
    for (Action& action : actions) {
        host->QueueBulkInAfter(action.delay, kInterface, std::move(action.frame));
    }
}

}  // namespace tamby::sim
