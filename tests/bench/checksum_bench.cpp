/*
 * Measures the throughput of the CRC and the 16-bit sum over pseudo-random buffers whose size
 * comes from each benchmark's argument.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "comm/crc16.h"
#include "image/sum16.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    // The fixed seed gives the same bytes in every run, so timings can be compared.
    std::mt19937 rng(7);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

template <uint16_t (*Crc)(const uint8_t*, size_t, uint16_t)>
void BM_Crc(benchmark::State& state) {
    const auto bytes = RandomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Without this the compiler could drop the call, as its result is unused.
        benchmark::DoNotOptimize(Crc(bytes.data(), bytes.size(), 0xFFFF));
    }
    // Total over all iterations: 10 passes over 1024 bytes count as 10,240.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The program's CRC, and the bitwise definition it is checked against.
BENCHMARK(BM_Crc<Torvin::Comm::Crc16>)->Name("Crc16")->Arg(kChunk)->Arg(1024);
BENCHMARK(BM_Crc<Torvin::Comm::Crc16Bitwise>)->Name("Crc16Bitwise")->Arg(kChunk);

void BM_Sum16(benchmark::State& state) {
    const auto bytes = RandomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Sum16(bytes.data(), bytes.size(), 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sum16)->Name("Sum16")->Arg(kChunk);

}  // namespace
