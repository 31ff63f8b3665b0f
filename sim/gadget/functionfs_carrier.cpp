#include "sim/gadget/functionfs_carrier.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/gadget/ep0_decision.h"

namespace tamby::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxEventsPerRead = 4;

std::string Utf8(const std::optional<std::u16string>& text) {
    return text ? ToUtf8(*text) : std::string();
}

std::string Describe(const driver::SetupPacket& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%02x %02x %04x %04x %u", s.bmRequestType, s.bRequest,
                  s.wValue, s.wIndex, s.wLength);
    return text;
}

// The errors with which the kernel ends I/O on an endpoint that is disabled
// (unbound, reset or deconfigured by the host) or that a signal interrupted.
// Expected, not worth a line.
bool EndedQuietly(long result) {
    return result == -ESHUTDOWN || result == -ECONNRESET || result == -ENODEV ||
           result == -EAGAIN || result == -EINTR;
}

}  // namespace

class FunctionFsCarrier::Loop {
public:
    Loop(std::shared_ptr<driver::VirtualDevice> model, Options options, std::string udc,
         driver::VirtualDeviceHost& host);
    ~Loop();

    void Run();
    void Post(Command command);
    std::uint64_t Connection() const { return connection_; }

private:
    struct Pipe {
        FunctionFsPipe info;
        int fd = -1;
        iocb cb{};
        bool busy = false;
        std::uint64_t submittedIn = 0;                // the connection the I/O in flight belongs to
        std::vector<std::uint8_t> buffer;             // bulk-out: where reads land
        std::vector<std::uint8_t> current;            // in: what is being written
        bool zeroLengthSent = false;                  // bulk-in: after `current`
        std::deque<std::vector<std::uint8_t>> queue;  // in: what waits to be written
        driver::EndpointMode mode = driver::EndpointMode::Normal;
    };

    // Closes the files and removes the gadget.
    void Close();
    void Trace(const std::string& line) const {
        if (options_.trace) options_.trace(line);
    }
    void Handle(Command& command);
    void Connect();
    void Leave(const char* why);
    // The first of the loop's deadlines that is still to come, as poll's timeout.
    int Timeout(Clock::time_point now) const;
    void OnDeadlines(Clock::time_point now);
    void QueueIn(Command& command);
    void OnEp0();
    void OnSetup(const usb_ctrlrequest& request);
    void AnswerOnEp0(Ep0Io io, const std::vector<std::uint8_t>& answer, const std::string& request);
    void OnEnable();
    void OnDisable();
    void Reap(long minimum, const timespec* timeout);
    void OnCompleted(Pipe& pipe, long result);
    void StartIo(Pipe& pipe);
    void SetMode(const Command& command);
    bool Submit(Pipe& pipe, std::uint16_t opcode, void* data, std::size_t length);
    Pipe* FindPipe(std::uint8_t interfaceNumber, PipeKind kind);
    bool AnyBusy() const;

    std::shared_ptr<driver::VirtualDevice> model_;
    Options options_;
    std::string udc_;
    driver::VirtualDeviceHost& host_;
    FunctionFsLayout layout_;
    std::unique_ptr<ConfigfsGadget> gadget_;
    int ep0_ = -1;
    int wake_ = -1;
    int aioDone_ = -1;
    aio_context_t aio_ = 0;
    std::vector<Pipe> pipes_;

    // The loop's deadlines: the next bind (a rejoin, or another attempt
    // after a failed one), the end of the hold of ep0, the late frames.
    std::optional<Clock::time_point> connectAt_;
    int bindFailures_ = 0;
    std::optional<Clock::time_point> ep0HeldUntil_;
    bool heldRequestOut_ = false;
    // The answer of a slow model, given on ep0 when its hold ends.
    struct LateAnswer {
        Ep0Io io = Ep0Io::None;
        std::vector<std::uint8_t> bytes;
        std::string request;  // for the trace
    };
    std::optional<LateAnswer> lateAnswer_;
    struct LateFrame {
        Clock::time_point due;
        Command command;
    };
    std::deque<LateFrame> late_;  // in call order, each due no earlier than the one before

    bool bound_ = false;
    bool enabled_ = false;
    bool fullSpeed_ = false;
    bool stopping_ = false;
    // Counts the connections; written on the loop only.
    std::atomic<std::uint64_t> connection_{0};

    std::mutex mutex_;  // lock rank 70 (driver/lock_ranks.h)
    std::deque<Command> commands_;
};

FunctionFsCarrier::Loop::Loop(std::shared_ptr<driver::VirtualDevice> model, Options options,
                              std::string udc, driver::VirtualDeviceHost& host)
    : model_(std::move(model)),
      options_(std::move(options)),
      udc_(std::move(udc)),
      host_(host),
      layout_(DescribeForFunctionFs(*model_)) {
    const driver::UsbDeviceDescriptor device = model_->DeviceDescriptor();
    GadgetIdentity identity{device, Utf8(model_->String(device.iManufacturer)),
                            Utf8(model_->String(device.iProduct)),
                            Utf8(model_->String(device.iSerialNumber))};
    const GadgetPlaces places = PlacesFor(udc_);
    gadget_ = std::make_unique<ConfigfsGadget>(places.name, identity, places.functionFsDir);
    const std::string dir = gadget_->FunctionFsDir();
    auto fail = [&](const std::string& what) {
        const int error = errno;
        Close();
        throw std::runtime_error(what + ": " + std::strerror(error));
    };
    ep0_ = ::open((dir + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
    if (ep0_ < 0) fail("Cannot open " + dir + "/ep0");
    if (::write(ep0_, layout_.descriptors.data(), layout_.descriptors.size()) < 0) {
        fail("FunctionFS refused the descriptors");
    }
    if (::write(ep0_, layout_.strings.data(), layout_.strings.size()) < 0) {
        fail("FunctionFS refused the strings");
    }
    for (const FunctionFsPipe& info : layout_.pipes) {
        Pipe pipe;
        pipe.info = info;
        const std::string path = dir + "/ep" + std::to_string(info.file);
        // Non-blocking: I/O on a disabled endpoint fails instead of waiting.
        pipe.fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (info.kind == PipeKind::BulkOut) {
            pipe.buffer.resize(BulkOutBufferSize(options_.largestBulkOut, info.highSpeedPacket));
        }
        pipes_.push_back(std::move(pipe));
        if (pipes_.back().fd < 0) fail("Cannot open " + path);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    aioDone_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || aioDone_ < 0) fail("Cannot create the carrier's events");
    if (::syscall(SYS_io_setup, static_cast<long>(pipes_.size() + 1), &aio_) != 0) {
        aio_ = 0;
        fail("Cannot set up asynchronous I/O");
    }
}

FunctionFsCarrier::Loop::~Loop() { Close(); }

void FunctionFsCarrier::Loop::Close() {
    // A late answer belongs to the request of this gadget's ep0.
    lateAnswer_.reset();
    if (aio_ != 0) ::syscall(SYS_io_destroy, aio_);
    aio_ = 0;
    for (Pipe& pipe : pipes_) {
        if (pipe.fd >= 0) ::close(pipe.fd);
        pipe.fd = -1;
    }
    for (int* fd : {&ep0_, &wake_, &aioDone_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    gadget_.reset();
}

void FunctionFsCarrier::Loop::Post(Command command) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void FunctionFsCarrier::Loop::Run() {
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        OnDeadlines(now);
        // poll ignores a negative descriptor: ep0 while it is held.
        pollfd fds[] = {
            {wake_, POLLIN, 0}, {aioDone_, POLLIN, 0}, {ep0HeldUntil_ ? -1 : ep0_, POLLIN, 0}};
        if (::poll(fds, 3, Timeout(now)) < 0) {
            if (errno == EINTR) continue;
            Trace(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        std::uint64_t count = 0;
        if (fds[1].revents != 0) {
            [[maybe_unused]] const ssize_t n = ::read(aioDone_, &count, sizeof count);
            const timespec none{0, 0};
            Reap(0, &none);
        }
        if (fds[2].revents != 0) OnEp0();
        if (fds[0].revents != 0) {
            [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
            std::deque<Command> commands;
            {
                std::lock_guard lock(mutex_);
                commands.swap(commands_);
            }
            for (Command& command : commands) Handle(command);
        }
    }
    // Out of the way of the host, then wait for the kernel to end the I/O
    // still in flight.
    Leave("the carrier stops");
    const Clock::time_point start = Clock::now();
    for (;;) {
        switch (ShutdownDrain(AnyBusy(), Clock::now() - start)) {
            case Drain::Done:
                return;
            case Drain::Wait: {
                const timespec tenth{0, 100'000'000};
                Reap(1, &tenth);
                break;
            }
            case Drain::Cancel:
                for (Pipe& pipe : pipes_) {
                    io_event ignored{};
                    if (pipe.busy) ::syscall(SYS_io_cancel, aio_, &pipe.cb, &ignored);
                }
                return;
        }
    }
}

int FunctionFsCarrier::Loop::Timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> first = connectAt_;
    for (const auto& at :
         {ep0HeldUntil_, late_.empty() ? std::nullopt : std::optional(late_.front().due)}) {
        if (at && (!first || *at < *first)) first = at;
    }
    if (!first) return -1;
    // Rounded up: woken early, the loop would only go round again.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*first - now).count();
    return static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
}

void FunctionFsCarrier::Loop::OnDeadlines(Clock::time_point now) {
    if (ep0HeldUntil_ && *ep0HeldUntil_ <= now) {
        // The host has long given up on the request left open. Should it
        // still be pending, the next read of ep0 stalls an IN request; an
        // OUT request that read would acknowledge, so a write stalls it
        // first.
        ep0HeldUntil_.reset();
        if (lateAnswer_) {
            const LateAnswer late = std::move(*lateAnswer_);
            lateAnswer_.reset();
            AnswerOnEp0(late.io, late.bytes, late.request);
        } else if (heldRequestOut_) {
            char none = 0;
            [[maybe_unused]] const ssize_t stalled = ::write(ep0_, &none, 0);
        }
    }
    while (!late_.empty() && late_.front().due <= now) {
        Command command = std::move(late_.front().command);
        late_.pop_front();
        QueueIn(command);
    }
    if (connectAt_ && *connectAt_ <= now) {
        connectAt_.reset();
        Connect();
    }
}

void FunctionFsCarrier::Loop::Handle(Command& command) {
    switch (command.kind) {
        case Command::Kind::Plug:
            connectAt_.reset();
            bindFailures_ = 0;
            Connect();
            break;
        case Command::Kind::Unplug:
            connectAt_.reset();
            bindFailures_ = 0;
            Leave("unplugged");
            break;
        case Command::Kind::Leave:
            // From the model, for the connection it was on.
            if (!ForCurrentConnection(bound_, command.connection, connection_)) break;
            Leave("the device left the bus");
            if (command.after) connectAt_ = Clock::now() + *command.after;
            break;
        case Command::Kind::BulkIn: {
            // Late, or behind one that is: on the loop's deadlines, in order.
            const auto delay = command.after.value_or(std::chrono::milliseconds(0));
            if (delay.count() > 0) {
                Trace("a bulk-in transfer held back " + std::to_string(delay.count()) + " ms");
            }
            if (delay.count() > 0 || !late_.empty()) {
                Clock::time_point due = Clock::now() + delay;
                if (!late_.empty()) due = std::max(due, late_.back().due);
                late_.push_back({due, std::move(command)});
                break;
            }
            QueueIn(command);
            break;
        }
        case Command::Kind::Interrupt:
            QueueIn(command);
            break;
        case Command::Kind::Mode:
            if (ForCurrentConnection(bound_, command.connection, connection_)) SetMode(command);
            break;
        case Command::Kind::Stop:
            stopping_ = true;
            break;
    }
}

void FunctionFsCarrier::Loop::QueueIn(Command& command) {
    if (!ForCurrentConnection(bound_, command.connection, connection_)) return;
    const PipeKind kind =
        command.kind == Command::Kind::BulkIn ? PipeKind::BulkIn : PipeKind::InterruptIn;
    if (Pipe* pipe = FindPipe(command.interfaceNumber, kind)) {
        pipe->queue.push_back(std::move(command.data));
        StartIo(*pipe);
    }
}

void FunctionFsCarrier::Loop::SetMode(const Command& command) {
    using driver::EndpointMode;
    Pipe* pipe = nullptr;
    for (const driver::UsbInterface& i : model_->Interfaces()) {
        if (i.number != command.interfaceNumber || command.endpoint == 0) continue;
        if (command.endpoint == i.bulkIn) pipe = FindPipe(i.number, PipeKind::BulkIn);
        if (command.endpoint == i.bulkOut) pipe = FindPipe(i.number, PipeKind::BulkOut);
        if (command.endpoint == i.interruptIn) pipe = FindPipe(i.number, PipeKind::InterruptIn);
    }
    if (pipe == nullptr) return;
    pipe->mode = command.mode;
    const std::string name = "ep" + std::to_string(pipe->info.file);
    switch (command.mode) {
        case EndpointMode::Halted: {
            // FunctionFS halts an endpoint on I/O in the wrong direction.
            std::uint8_t byte = 0;
            const bool in = pipe->info.kind != PipeKind::BulkOut;
            const ssize_t result = in ? ::read(pipe->fd, &byte, 1) : ::write(pipe->fd, &byte, 1);
            Trace(name + (result < 0 && errno == EBADMSG
                              ? ": halted"
                              : ": could not be halted: " + std::string(std::strerror(errno))));
            pipe->mode = EndpointMode::Normal;  // until the host clears it, the controller's
            break;
        }
        case EndpointMode::Nak:
            // Its read is called off, and no other is started: the
            // controller NAKs what the host sends.
            if (pipe->busy) {
                io_event ignored{};
                ::syscall(SYS_io_cancel, aio_, &pipe->cb, &ignored);
            }
            Trace(name + ": takes nothing more");
            break;
        case EndpointMode::Flooding:
            Trace(name + ": floods");
            StartIo(*pipe);
            break;
        case EndpointMode::Normal:
            StartIo(*pipe);
            break;
    }
}

void FunctionFsCarrier::Loop::Connect() {
    if (bound_) return;
    const driver::UsbDeviceDescriptor device = model_->DeviceDescriptor();
    try {
        // The model may have been given a new serial number since the last bind.
        gadget_->SetSerialNumber(Utf8(model_->String(device.iSerialNumber)));
        gadget_->Bind(udc_);
    } catch (const std::exception& error) {
        const std::string line = std::string("cannot plug in: ") + error.what();
        if (const auto delay = BindRetryDelay(++bindFailures_)) {
            Trace(line + "; trying again in " + std::to_string(delay->count()) + " ms");
            connectAt_ = Clock::now() + *delay;
        } else {
            Trace(line + "; gave up after " + std::to_string(bindFailures_) + " attempts");
            bindFailures_ = 0;
        }
        return;
    }
    bindFailures_ = 0;
    bound_ = true;
    ++connection_;
    for (Pipe& pipe : pipes_) pipe.mode = driver::EndpointMode::Normal;
    Trace("plugged in on " + udc_);
    model_->OnConnected(host_);
    if (options_.onPlugged) options_.onPlugged();
}

void FunctionFsCarrier::Loop::Leave(const char* why) {
    if (!bound_) return;
    bound_ = false;
    enabled_ = false;
    ++connection_;
    try {
        gadget_->Unbind();
    } catch (const std::exception& error) {
        Trace(std::string("unbind failed: ") + error.what());
    }
    for (Pipe& pipe : pipes_) pipe.queue.clear();
    late_.clear();
    Trace(std::string("unplugged: ") + why);
    model_->OnDisconnected();
}

void FunctionFsCarrier::Loop::OnEp0() {
    usb_functionfs_event events[kMaxEventsPerRead];
    const ssize_t n = ::read(ep0_, events, sizeof events);
    if (n < 0) {
        // EIDRM: a request was left open and the host has sent another since.
        if (errno != EINTR && errno != EAGAIN && errno != EIDRM) {
            Trace(std::string("ep0 read failed: ") + std::strerror(errno));
        }
        return;
    }
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof events[0]); ++i) {
        switch (events[i].type) {
            case FUNCTIONFS_ENABLE:
                OnEnable();
                break;
            case FUNCTIONFS_DISABLE:
                OnDisable();
                break;
            case FUNCTIONFS_SETUP:
                OnSetup(events[i].u.setup);
                break;
            default:  // bind, unbind, suspend, resume: nothing to do
                break;
        }
    }
}

// A request the composite layer did not answer itself (vendor and class
// requests, with device recipients too).
void FunctionFsCarrier::Loop::OnSetup(const usb_ctrlrequest& request) {
    driver::SetupPacket setup;
    setup.bmRequestType = request.bRequestType;
    setup.bRequest = request.bRequest;
    setup.wValue = le16toh(request.wValue);
    setup.wIndex = le16toh(request.wIndex);
    setup.wLength = le16toh(request.wLength);
    const bool in = setup.DeviceToHost();
    std::vector<std::uint8_t> data;
    if (!in && setup.wLength > 0) {
        // FunctionFS ends the status stage with the data stage: an OUT
        // request with data can no longer be refused once it is read.
        data.resize(setup.wLength);
        const ssize_t n = ::read(ep0_, data.data(), data.size());
        if (n < 0) {
            if (errno != EIDRM) {
                Trace("control request " + Describe(setup) +
                      ": data stage failed: " + std::strerror(errno));
            }
            return;
        }
        data.resize(static_cast<std::size_t>(n));
    }
    std::vector<std::uint8_t> answer;
    const driver::UsbStatus verdict = driver::AnswerControlRequest(*model_, setup, data, answer);
    const Ep0Decision decision = DecideControlRequest(in, !data.empty(), verdict);
    switch (decision.note) {
        case Ep0Note::None:
            break;
        case Ep0Note::Refused:
            Trace("control request " + Describe(setup) + " refused");
            break;
        case Ep0Note::RefusedAfterDataStage:
            Trace("control request " + Describe(setup) + " refused after its data stage");
            break;
        case Ep0Note::LeftUnanswered:
            Trace("control request " + Describe(setup) + " left unanswered");
            break;
    }
    // A slow model's answer: ep0 is left alone until it is due.
    const auto delay = decision.io == Ep0Io::None || decision.holdEp0 ? std::chrono::milliseconds(0)
                                                                      : model_->ControlDelay(setup);
    if (delay > std::chrono::milliseconds(0)) {
        ep0HeldUntil_ = Clock::now() + delay;
        lateAnswer_ = LateAnswer{decision.io, std::move(answer), Describe(setup)};
        return;
    }
    AnswerOnEp0(decision.io, answer, Describe(setup));
    if (decision.holdEp0) {
        ep0HeldUntil_ = Clock::now() + kUnansweredHold;
        heldRequestOut_ = !in;
    }
}

void FunctionFsCarrier::Loop::AnswerOnEp0(Ep0Io io, const std::vector<std::uint8_t>& answer,
                                          const std::string& request) {
    char none = 0;
    switch (io) {
        case Ep0Io::None:
            break;
        case Ep0Io::WriteAnswer:
            if (::write(ep0_, answer.data(), answer.size()) < 0 && errno != EIDRM) {
                Trace("control request " + request + ": answer not sent: " + std::strerror(errno));
            }
            break;
        case Ep0Io::ReadEmpty: {
            [[maybe_unused]] const ssize_t done = ::read(ep0_, &none, 0);
            break;
        }
        case Ep0Io::WriteEmpty: {
            [[maybe_unused]] const ssize_t done = ::write(ep0_, &none, 0);
            break;
        }
    }
}

void FunctionFsCarrier::Loop::OnEnable() {
    enabled_ = true;
    const std::string speed = gadget_->CurrentSpeed();
    fullSpeed_ = speed == "full-speed";
    Trace("configured by the host" + (speed.empty() ? std::string() : " at " + speed));
    for (Pipe& pipe : pipes_) StartIo(pipe);
}

// The host reset or deconfigured the device, or it was unbound: the
// endpoints' I/O ends, and what waited to be sent is gone with it.
void FunctionFsCarrier::Loop::OnDisable() {
    if (enabled_ && bound_) Trace("deconfigured by the host");
    enabled_ = false;
    for (Pipe& pipe : pipes_) pipe.queue.clear();
}

void FunctionFsCarrier::Loop::StartIo(Pipe& pipe) {
    if (pipe.busy || !enabled_) return;
    if (pipe.info.kind == PipeKind::BulkOut) {
        if (pipe.mode == driver::EndpointMode::Nak) return;
        Submit(pipe, IOCB_CMD_PREAD, pipe.buffer.data(), pipe.buffer.size());
        return;
    }
    if (pipe.queue.empty() && pipe.mode == driver::EndpointMode::Flooding) {
        pipe.queue.emplace_back(16, 0xF1);
    }
    if (pipe.queue.empty()) return;
    pipe.current = std::move(pipe.queue.front());
    pipe.queue.pop_front();
    pipe.zeroLengthSent = false;
    Submit(pipe, IOCB_CMD_PWRITE, pipe.current.data(), pipe.current.size());
}

bool FunctionFsCarrier::Loop::Submit(Pipe& pipe, std::uint16_t opcode, void* data,
                                     std::size_t length) {
    pipe.cb = iocb{};
    pipe.cb.aio_data = static_cast<std::uint64_t>(&pipe - pipes_.data());
    pipe.cb.aio_lio_opcode = opcode;
    pipe.cb.aio_fildes = static_cast<std::uint32_t>(pipe.fd);
    pipe.cb.aio_buf = reinterpret_cast<std::uint64_t>(data);
    pipe.cb.aio_nbytes = length;
    pipe.cb.aio_flags = IOCB_FLAG_RESFD;
    pipe.cb.aio_resfd = static_cast<std::uint32_t>(aioDone_);
    iocb* list[] = {&pipe.cb};
    if (::syscall(SYS_io_submit, aio_, 1L, list) != 1) {
        Trace("ep" + std::to_string(pipe.info.file) + ": cannot submit: " + std::strerror(errno));
        return false;
    }
    pipe.busy = true;
    pipe.submittedIn = connection_;
    return true;
}

void FunctionFsCarrier::Loop::Reap(long minimum, const timespec* timeout) {
    io_event events[8];
    timespec wait = *timeout;
    const long n = ::syscall(SYS_io_getevents, aio_, minimum, 8L, events, &wait);
    for (long i = 0; i < n; ++i) {
        if (events[i].data >= pipes_.size()) continue;
        OnCompleted(pipes_[events[i].data], static_cast<long>(events[i].res));
    }
}

void FunctionFsCarrier::Loop::OnCompleted(Pipe& pipe, long result) {
    pipe.busy = false;
    const bool current = ForCurrentConnection(bound_, pipe.submittedIn, connection_);
    if (result < 0 && !EndedQuietly(result)) {
        Trace("ep" + std::to_string(pipe.info.file) +
              ": transfer failed: " + std::strerror(static_cast<int>(-result)));
    }
    switch (pipe.info.kind) {
        case PipeKind::BulkOut:
            // A zero-length read is the packet that ended a transfer that
            // filled the buffer exactly: nothing for the model.
            if (current && result > 0) {
                model_->OnBulkOut(pipe.info.interfaceNumber,
                                  std::span(pipe.buffer.data(), static_cast<std::size_t>(result)));
            }
            break;
        case PipeKind::BulkIn:
            if (current && result == -EAGAIN) {
                // Not enabled yet: sent once the host configures the device.
                pipe.queue.push_front(std::move(pipe.current));
            } else if (current && result >= 0 && !pipe.zeroLengthSent &&
                       NeedsZeroLengthPacket(pipe.current.size(),
                                             BulkPacketSize(pipe.info, fullSpeed_))) {
                pipe.zeroLengthSent = true;
                Submit(pipe, IOCB_CMD_PWRITE, pipe.current.data(), 0);
                return;
            }
            break;
        case PipeKind::InterruptIn:
            if (current && result == -EAGAIN) pipe.queue.push_front(std::move(pipe.current));
            break;
    }
    if (!stopping_) StartIo(pipe);
}

FunctionFsCarrier::Loop::Pipe* FunctionFsCarrier::Loop::FindPipe(std::uint8_t interfaceNumber,
                                                                 PipeKind kind) {
    for (Pipe& pipe : pipes_) {
        if (pipe.info.interfaceNumber == interfaceNumber && pipe.info.kind == kind) return &pipe;
    }
    return nullptr;
}

bool FunctionFsCarrier::Loop::AnyBusy() const {
    for (const Pipe& pipe : pipes_) {
        if (pipe.busy) return true;
    }
    return false;
}

// ---- the public face

FunctionFsCarrier::FunctionFsCarrier(std::shared_ptr<driver::VirtualDevice> model,
                                     Options options) {
    udc_ = options.udc.empty() ? ConfigfsGadget::FirstUdc() : options.udc;
    if (!ConfigfsGadget::UdcExists(udc_)) {
        throw std::runtime_error("No USB device controller named '" + udc_ +
                                 "' (see /sys/class/udc)");
    }
    lock_ = std::make_unique<InstanceLock>(PlacesFor(udc_).lockFile, "controller " + udc_);
    loop_ = std::make_unique<Loop>(std::move(model), std::move(options), udc_, *this);
    thread_ = std::thread([this] { loop_->Run(); });
}

FunctionFsCarrier::~FunctionFsCarrier() {
    Post({Command::Kind::Stop});
    thread_.join();
}

void FunctionFsCarrier::Post(Command command) { loop_->Post(std::move(command)); }

void FunctionFsCarrier::Plug() { Post({Command::Kind::Plug}); }

void FunctionFsCarrier::Unplug() { Post({Command::Kind::Unplug}); }

// What the model sends or asks for belongs to the connection it is on: it
// is dropped if that has ended by the time the loop takes it.
void FunctionFsCarrier::QueueBulkInAfter(std::chrono::milliseconds delay,
                                         std::uint8_t interfaceNumber,
                                         std::vector<std::uint8_t> data) {
    Post({Command::Kind::BulkIn, interfaceNumber, std::move(data), delay, loop_->Connection()});
}

void FunctionFsCarrier::QueueInterrupt(std::uint8_t interfaceNumber,
                                       const std::array<std::uint8_t, 16>& packet) {
    Post({Command::Kind::Interrupt,
          interfaceNumber,
          {packet.begin(), packet.end()},
          {},
          loop_->Connection()});
}

void FunctionFsCarrier::Disconnect(std::optional<std::chrono::milliseconds> rejoinAfter) {
    Post({Command::Kind::Leave, 0, {}, rejoinAfter, loop_->Connection()});
}

void FunctionFsCarrier::SetEndpointMode(std::uint8_t interfaceNumber, std::uint8_t endpoint,
                                        driver::EndpointMode mode) {
    Post({Command::Kind::Mode, interfaceNumber, {}, {}, loop_->Connection(), endpoint, mode});
}

}  // namespace tamby::sim
