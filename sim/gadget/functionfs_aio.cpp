// The FunctionFS carrier's endpoints: what waits to be sent on the in
// endpoints, the asynchronous reads and writes submitted and reaped, bulk-out
// data handed to the model, a zero-length packet after a bulk-in transfer of
// whole packets, I/O the kernel ended before the host configured the device
// sent again. I/O submitted on one connection is not acted on in the next.
// Runs on the carrier's thread.
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "sim/gadget/connection_tag.h"
#include "sim/gadget/functionfs_carrier_loop.h"
#include "sim/gadget/zero_length_packet.h"

namespace tamby::sim {
namespace {

// The errors with which the kernel ends I/O on an endpoint that is disabled
// (unbound, reset or deconfigured by the host) or that a signal interrupted.
// Expected, not worth a line.
bool EndedQuietly(long result) {
    return result == -ESHUTDOWN || result == -ECONNRESET || result == -ENODEV ||
           result == -EAGAIN || result == -EINTR;
}

}  // namespace

void FunctionFsCarrier::Loop::QueueIn(Command& command) {
    if (!ForCurrentConnection(bound_, command.connection, connection_)) return;
    const PipeKind kind =
        command.kind == Command::Kind::BulkIn ? PipeKind::BulkIn : PipeKind::InterruptIn;
    if (Pipe* pipe = FindPipe(command.interfaceNumber, kind)) {
        pipe->queue.push_back(std::move(command.data));
        StartIo(*pipe);
    }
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

}  // namespace tamby::sim
