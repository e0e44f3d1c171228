// Throughput of the two digests the applier carries: XXH3-128 (format 1.1's
// whole-file checks) against SHA-256 (format 1.0's verify records), over
// memory blocks in 1 MiB pieces, as the applier hashes files.
//
//   ninja -C build-bench digest_bench && build-bench/bench/digest_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "payload/digest128.h"
#include "platform/sha256.h"

namespace {

constexpr size_t kPiece = size_t{1} << 20;

const std::vector<uint8_t>& sample(size_t n) {
  static std::vector<uint8_t> bytes;
  if (bytes.size() < n) {
    bytes.resize(n);
    uint32_t x = 12345;
    for (auto& b : bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 24);
    }
  }
  return bytes;
}

void BM_Xxh3_128(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& bytes = sample(n);
  for (auto _ : state) {
    selfpatch::Digest128Hash hash;
    for (size_t at = 0; at < n; at += kPiece) hash.update(bytes.data() + at, std::min(kPiece, n - at));
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Sha256(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& bytes = sample(n);
  for (auto _ : state) {
    selfpatch::platform::Sha256 hash;
    for (size_t at = 0; at < n; at += kPiece) hash.update(bytes.data() + at, std::min(kPiece, n - at));
    selfpatch::platform::Sha256Digest digest;
    hash.finish(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// 64 MiB: beyond the caches, as a file's pieces are.
BENCHMARK(BM_Xxh3_128)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
