// The endpoint modes the model sets, presented as FunctionFS can: a halt by
// I/O in the wrong direction on the endpoint's file, a NAK by no read on the
// bulk-out endpoint, a flood by a packet always queued on the interrupt-in
// endpoint. Runs on the carrier's thread.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/gadget/functionfs_carrier_loop.h"

namespace tamby::sim {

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

}  // namespace tamby::sim
