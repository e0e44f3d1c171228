// Micro-benchmarks of decoding a command stream of the full-size mix (short
// relative literal writes): through the applier's PayloadReader over its file
// stream, and in memory with the benchmark's own decoder as a baseline.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "payload/format.h"
#include "payload/payload_reader.h"
#include "platform/file_stream.h"
#include "workload/payload_replay.h"
#include "workload/workload.h"

namespace {

using selfpatch::PayloadReader;
using selfpatch::platform::FileStream;

// The payload of a workload at 5% of full size (about 62,500 literal
// writes, 5.5 MB), in memory and in a temporary file.
struct SamplePayload {
  std::vector<uint8_t> bytes;
  std::string path;

  SamplePayload() {
    selfpatch::bench::Workload workload = selfpatch::bench::planWorkload({.scale = 0.05});
    bytes = std::move(workload.payload);
    char name[] = "/tmp/selfpatch-decode-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("cannot write the sample payload");
    }
    close(fd);
    path = name;
  }
  ~SamplePayload() { std::remove(path.c_str()); }
};

const SamplePayload& sample() {
  static SamplePayload payload;
  return payload;
}

// Decodes every command the way the command loop does, carrying nothing out.
uint64_t decodeThroughReader(PayloadReader& reader) {
  static uint8_t literal[selfpatch::kMaxLiteral];
  uint64_t commands = 0;
  uint8_t c = 0;
  uint64_t a = 0, b = 0;
  while (reader.readByte(c)) {
    ++commands;
    if (c == selfpatch::CMD_END) return commands;
    if (selfpatch::isWriteCommand(c)) {
      if (!reader.readUint(selfpatch::writeOffsetWidth(c), a) ||
          !reader.readUint(selfpatch::writeLengthWidth(c), b) || !reader.read(literal, b + 1)) {
        break;
      }
      benchmark::DoNotOptimize(literal[0]);
    } else {
      uint64_t body = c == selfpatch::CMD_VERIFY   ? selfpatch::kVerifyBodySize
                      : c == selfpatch::CMD_MOVE   ? selfpatch::kMoveBodySize
                      : c == selfpatch::CMD_FILL   ? selfpatch::kFillBodySize
                      : c == selfpatch::CMD_RESIZE ? selfpatch::kResizeBodySize
                                                   : 0;
      if (body == 0 || !reader.skip(body)) break;
    }
  }
  throw std::runtime_error("sample payload did not decode to CMD_END");
}

void BM_DecodeWithPayloadReader(benchmark::State& state) {
  const SamplePayload& payload = sample();
  std::wstring path(payload.path.begin(), payload.path.end());
  uint64_t commands = 0;
  for (auto _ : state) {
    std::unique_ptr<FileStream> file = FileStream::open(path, L"rb");
    PayloadReader reader;
    if (!file ||
        !reader.attach(file.get(), 0, static_cast<int64_t>(payload.bytes.size() - selfpatch::kTrailerSize)) ||
        !reader.seek(selfpatch::kHeaderSize)) {
      state.SkipWithError("cannot open the sample payload");
      return;
    }
    commands = decodeThroughReader(reader);
    file->close();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * commands));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.bytes.size()));
}
BENCHMARK(BM_DecodeWithPayloadReader)->Unit(benchmark::kMillisecond);

void BM_DecodeInMemory(benchmark::State& state) {
  const SamplePayload& payload = sample();
  selfpatch::bench::PayloadCensus census;
  std::string error;
  for (auto _ : state) {
    if (!selfpatch::bench::replayPayload(payload.bytes, nullptr, census, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(census.literalBytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * census.commands));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.bytes.size()));
}
BENCHMARK(BM_DecodeInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
