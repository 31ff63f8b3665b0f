// The FunctionFS carrier's loop: the command queue (filled from any thread,
// under its lock, and emptied on the loop), the wait on ep0, on I/O
// completions and on the loop's deadlines (the next bind, the end of a hold
// of ep0 and a slow model's late answer, late bulk-in frames), the commands
// carried out, and at stop the drain of the I/O still in flight. Runs on the
// carrier's thread; nothing on it sleeps.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/gadget/connection_tag.h"
#include "sim/gadget/functionfs_carrier_loop.h"
#include "sim/gadget/shutdown_drain.h"

namespace tamby::sim {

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

}  // namespace tamby::sim
