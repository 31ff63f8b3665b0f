#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "comm/it/transfer_messages.h"
#include "comm/msg_buffer.h"
#include "tests/fuzz/protocol_sinks.h"
#include "tests/support/test_port.h"

namespace {

// Data chunk of the largest transfer message: a 65,558-byte frame.
constexpr uint32_t kChunk = 64 * 1024;
constexpr uint32_t kFrameSize = 16 + 4 + kChunk + 2;

struct Link {
    tamby::test::CTestPort port;
    tamby::fuzz::ItSink it{&port};
    std::vector<uint8_t> chunk = std::vector<uint8_t>(kChunk, 0x5A);

    Link() {
        port.RegisterProtocol(it);
        it.readData = false;
    }

    std::vector<uint8_t> Build() {
        std::vector<uint8_t> frame(kFrameSize);
        Torvin::Comm::CMsgBuffer buffer(frame.data(), kFrameSize * 8);
        Torvin::Comm::IT::CReqXfrData message(it);
        message.data = chunk.data();
        message.length = kChunk;
        message.Write(buffer);
        return frame;
    }
};

// Building the frame in the sender's memory: header, chunk copy, length, CRC.
void BM_BuildXfrData(benchmark::State& state) {
    Link link;
    std::vector<uint8_t> frame(kFrameSize);
    for (auto _ : state) {
        Torvin::Comm::CMsgBuffer buffer(frame.data(), kFrameSize * 8);
        Torvin::Comm::IT::CReqXfrData message(link.it);
        message.data = link.chunk.data();
        message.length = kChunk;
        benchmark::DoNotOptimize(message.Write(buffer));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK(BM_BuildXfrData)->Name("BuildXfrData64K");

// A received frame through the port's check (length, CRC, slot), the IT
// dispatch and CReqXfrData::Read up to the handler.
void BM_ProcessXfrData(benchmark::State& state) {
    Link link;
    const std::vector<uint8_t> frame = link.Build();
    for (auto _ : state) {
        Torvin::Comm::CMsgBuffer buffer(frame.data(), kFrameSize * 8);
        benchmark::DoNotOptimize(link.port.ProcessFrame(buffer));
    }
    if (link.it.digest.delivered != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("frame not delivered");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameSize);
}
BENCHMARK(BM_ProcessXfrData)->Name("ProcessFrameXfrData64K");

}  // namespace
