#pragma once

#include <linux/aio_abi.h>
#include <linux/usb/functionfs.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/gadget/configfs_gadget.h"
#include "sim/gadget/ep0_answer.h"
#include "sim/gadget/functionfs_carrier.h"
#include "sim/gadget/functionfs_descriptors.h"

// Inside the FunctionFS carrier: the loop that owns the gadget and its
// FunctionFS files, shared by its pieces (the files' setup, the bind, ep0,
// the endpoints' asynchronous I/O, the endpoint modes, and the loop itself
// with its commands and deadlines). Every member but Post and Connection
// runs on the carrier's thread, the only one that calls the model; Post
// queues a command from any thread under the queue's lock (rank 70, a leaf)
// and wakes the loop; Connection reads the connection count, written on the
// loop only.

namespace tamby::sim {

class FunctionFsCarrier::Loop {
public:
    Loop(std::shared_ptr<driver::VirtualDevice> model, Options options, std::string udc,
         driver::VirtualDeviceHost& host);
    ~Loop();

    void Run();
    void Post(Command command);
    std::uint64_t Connection() const { return connection_; }

private:
    using Clock = std::chrono::steady_clock;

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

    static std::string Utf8(const std::optional<std::u16string>& text) {
        return text ? ToUtf8(*text) : std::string();
    }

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

}  // namespace tamby::sim
