// Fuzzes a patch run over hostile payloads whose checksums all hold: the
// input gives an OLD file, a command stream and the data (and add) stream
// bytes; the harness seals them into a payload (1.0: header and trailer;
// 1.1: identity of the OLD written, payload digest, trailer), writes the
// patch and the target under /dev/shm and runs the patch in this process as
// the patch executable does (run::applyPatch, the journal included).
//
// Checked on every run:
//   - it ends (libFuzzer's -timeout catches a hang);
//   - a failure is a failure outcome whose message starts with "ERROR: ";
//   - 1.1: a success leaves the target equal to NEW and no journal; a run
//     refused for a target that is neither OLD nor NEW leaves the target
//     as OLD; a failure that keeps
//     its journal is followed by a second run of the same patch, which
//     must end as well (and, when it succeeds, with NEW);
//   - 1.1, two passes: a first run against a NEW that the commands hardly
//     make ends, as a rule, with the result not NEW; that result then is
//     NEW for a second payload with the same streams, run over OLD again,
//     which must succeed (the commands are deterministic) unless the
//     file system or memory refuses it; with a journal, also when that run
//     is stopped at a safe point the input picks and run again.
//
// Input: a header of kHeaderBytes, then the streams' bytes.
//   [0] flags: bit 0 format 1.1 (else 1.0); bit 1 no journal (a directory
//       where the journal's temporary file would go); bit 2 NEW = OLD;
//       bits 3 to 7 (1.1, with a journal) the safe point at which the
//       second of two passes is stopped (0: none)
//   [1] (1.1) the identity's codecs byte, as is (0: both streams stored)
//   [2] (1.1) the add stream's codec (with kSplitAdds)
//   [3] unused
//   [4..5] OLD's length (mod kMaxOld + 1), [6..7] the command stream's
//       stored length, [8..9] (kSplitAdds) the add stream's stored length
//   [10..15] the decoded lengths of the command, data and add streams, each
//       used where its codec is not kCodecStored (stored streams decode to
//       their stored length); see decodedLength
//   then OLD, the command stream, the add stream, the data stream (the rest).
// 1.0 has no data stream: the command stream is the rest after OLD.
//
// A corpus directory that is empty is first filled with seeds: payloads
// that hold each command once, in each encoding and codec.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/outcome_report.h"
#include "creator/compact_commands.h"
#include "creator/stream_encoder.h"
#include "payload/format.h"
#include "platform/posix_text.h"
#include "platform/sha256.h"
#include "run/patch_run.h"
#include "support/payload11_builder.h"
#include "support/payload_builder.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

constexpr size_t kHeaderBytes = 16;
constexpr size_t kMaxOld = 4096;
// The largest file a run may write: a legitimate payload may ask for far
// more, which the applier refuses with an error (RLIMIT_FSIZE), not a hang.
constexpr rlim_t kFileSizeLimit = rlim_t{16} << 20;

enum Flags : uint8_t { kFormat11 = 1, kNoJournal = 2, kNewIsOld = 4 };
constexpr unsigned kStopShift = 3;  // the flags' bits 3 to 7: where a run is stopped

struct FuzzInput {
  uint8_t flags = 0;
  uint8_t codecs = 0;
  uint8_t addCodec = 0;
  uint16_t decoded[3] = {};  // commands, data, adds
  Bytes old, commands, adds, data;
};

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put16(Bytes& out, size_t at, uint64_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}

// A decoded length from its 16 bits: up to 0xFEFF as it is; above, 2^k
// (bit 6 of the low byte clear) or 2^k - 1 (set) for k the low six bits: the
// edges of the varint's range and of what the applier allocates.
uint64_t decodedLength(uint16_t bits) {
  if (bits < 0xFF00) return bits;
  return (uint64_t{1} << (bits & 63)) - ((bits & 64) ? 1 : 0);
}

bool splitsAdds(uint8_t codecs) { return ((codecs >> 4) & kSplitAdds) != 0 && (codecs >> 4) != kDataInline; }

bool parse(const uint8_t* data, size_t size, FuzzInput& in) {
  if (size < kHeaderBytes) return false;
  in.flags = data[0];
  in.codecs = data[1];
  in.addCodec = data[2];
  for (int i = 0; i < 3; ++i) in.decoded[i] = load16(data + 10 + 2 * i);
  const uint8_t* p = data + kHeaderBytes;
  const uint8_t* end = data + size;
  auto take = [&](size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end - p));
    Bytes out(p, p + n);
    p += n;
    return out;
  };
  in.old = take(load16(data + 4) % (kMaxOld + 1));
  if (!(in.flags & kFormat11)) {
    in.commands = take(SIZE_MAX);
    return true;
  }
  in.commands = take(load16(data + 6));
  if (splitsAdds(in.codecs)) in.adds = take(load16(data + 8));
  in.data = take(SIZE_MAX);
  return true;
}

// The input that parse reads back as in (the seeds).
Bytes unparse(const FuzzInput& in) {
  Bytes out(kHeaderBytes);
  out[0] = in.flags;
  out[1] = in.codecs;
  out[2] = in.addCodec;
  put16(out, 4, in.old.size());
  put16(out, 6, in.commands.size());
  put16(out, 8, in.adds.size());
  for (int i = 0; i < 3; ++i) put16(out, 10 + 2 * i, in.decoded[i]);
  for (const Bytes* part : {&in.old, &in.commands, &in.adds, &in.data}) {
    out.insert(out.end(), part->begin(), part->end());
  }
  return out;
}

Bytes payload11(const FuzzInput& in, const Bytes& newFile) {
  Payload11Builder builder;
  builder.from(in.old).to(newFile);
  auto stream = [](uint8_t codec, const Bytes& stored, uint16_t decoded) {
    return Payload11Builder::EncodedStream{codec, stored,
                                           codec == kCodecStored ? stored.size() : decodedLength(decoded)};
  };
  uint8_t commandCodec = in.codecs & 0x0F;
  if (commandCodec & kCompactCommands) commandCodec &= kCodecMask;
  uint8_t dataCodec = in.codecs >> 4;
  if (splitsAdds(in.codecs)) dataCodec &= 0x07;
  auto commands = stream(commandCodec, in.commands, in.decoded[0]);
  auto data = stream(dataCodec, in.data, in.decoded[1]);
  // buildWith sets the data codec's kSplitAdds bit itself; the command
  // codec's nibble goes in as is (kCompactCommands included).
  commands.codec = in.codecs & 0x0F;
  data.codec = dataCodec;
  if (!splitsAdds(in.codecs)) return builder.buildWith(commands, data);
  auto adds = stream(in.addCodec, in.adds, in.decoded[2]);
  return builder.buildWith(commands, data, &adds);
}

[[noreturn]] void fail(const char* what, Outcome outcome) {
  std::fprintf(stderr, "payload_run_fuzz: %s (outcome %d)\n", what, int{outcome.code()});
  std::abort();
}

void check(bool ok, const char* what, Outcome outcome) {
  if (!ok) fail(what, outcome);
}

// Notices dropped, and no signal handlers of the run's own (libFuzzer keeps
// its SIGINT). stopAt > 0: the run is asked to stop at its stopAt-th safe
// point, as an interruption stops it.
class QuietNotices final : public run::Notices {
 public:
  explicit QuietNotices(unsigned stopAt) : stopAt_(stopAt) {}
  void notice(Outcome) override {}
  bool stopRequested() override { return stopAt_ != 0 && ++safePoints_ == stopAt_; }
  bool catchInterrupts() override { return false; }

 private:
  unsigned stopAt_;
  unsigned safePoints_ = 0;
};

class Work {
 public:
  Work() {
    dir_ = "/dev/shm/selfpatch-payload-fuzz-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    target_ = dir_ + "/target";
    patch_ = dir_ + "/patch";
    files_.target = platform::decodeLocale(target_);
    files_.patch = platform::decodeLocale(patch_);
    platform::encodeLocale(run::journalPath(files_), journal_);
  }
  ~Work() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& target() const { return target_; }
  const std::string& journal() const { return journal_; }

  void clear() {
    std::error_code ignored;
    for (const std::string& path : {target_, patch_, journal_, journal_ + ".new"}) {
      std::filesystem::remove_all(path, ignored);
    }
  }
  // Takes away the place of the journal's temporary file: the run goes on
  // without a journal.
  void blockJournal() { std::filesystem::create_directory(journal_ + ".new"); }

  void setUp(const Bytes& old, const Bytes& payload) {
    writeFile(target_, old);
    writeFile(patch_, payload);
  }

  // One run; its failure message checked.
  Outcome run(unsigned stopAt = 0) {
    QuietNotices notices(stopAt);
    Outcome outcome = run::applyPatch(files_, &notices);
    if (verbose_) std::fprintf(stderr, "run: outcome %d\n", int{outcome.code()});
    if (!outcomeIsSuccess(outcome)) {
      std::wstring message = outcomeMessage(outcome, files_);
      check(message.rfind(L"ERROR: ", 0) == 0, "a failure's message does not start with ERROR: ", outcome);
    }
    return outcome;
  }

 private:
  std::string dir_, target_, patch_, journal_;
  run::PatchFiles files_;
  // SELFPATCH_FUZZ_VERBOSE set: each run's outcome on standard error.
  bool verbose_ = std::getenv("SELFPATCH_FUZZ_VERBOSE") != nullptr;
};

Work* work = nullptr;

void run10(const FuzzInput& in) {
  work->clear();
  work->setUp(in.old, wrapPayload(in.commands));
  static_cast<void>(work->run());
}

// (A damaged payload is refused untouched when its own checks find it, but
// a stream the decoder refuses halfway is kPatchDamaged too, after the
// commands before it ran.)
bool refusedUntouched(Outcome outcome) { return outcome.code() == Outcome::kNotTheFile; }

bool resourceFailure(Outcome outcome) {
  return outcome.code() == Outcome::kTargetIo || outcome.code() == Outcome::kJournalIo ||
         outcome.code() == Outcome::kOutOfMemory;
}

void checkSuccess(Outcome outcome, const Bytes& newFile) {
  check(readFile(work->target()) == newFile, "a success left the target other than NEW", outcome);
  check(!fileExists(work->journal()), "a success left its journal", outcome);
}

// One 1.1 run of payload (made for newFile) over OLD, checked, stopped at
// its stopAt-th safe point when stopAt > 0; run again while it leaves its
// journal (at most twice more). The outcome of its last run.
Outcome run11(const FuzzInput& in, const Bytes& payload, const Bytes& newFile, unsigned stopAt = 0) {
  work->clear();
  work->setUp(in.old, payload);
  if (in.flags & kNoJournal) work->blockJournal();
  Outcome outcome = work->run(stopAt);
  if (refusedUntouched(outcome)) {
    check(readFile(work->target()) == in.old, "a refused run changed the target", outcome);
  }
  for (int again = 0; !outcomeIsSuccess(outcome) && again < 2 && fileExists(work->journal()); ++again) {
    outcome = work->run();
  }
  if (outcomeIsSuccess(outcome)) checkSuccess(outcome, newFile);
  return outcome;
}

void run11(const FuzzInput& in) {
  if (in.flags & kNewIsOld) {
    static_cast<void>(run11(in, payload11(in, in.old), in.old));
    return;
  }
  // A NEW that the commands make only by chance: the run, as a rule, ends
  // with the result not NEW, and leaves that result in the target.
  const Bytes guess = {'?'};
  Outcome first = run11(in, payload11(in, guess), guess);
  if (first.code() != Outcome::kNotPatchedCorrectly) return;
  // That result is NEW for the same commands: a run that makes it, stopped
  // halfway where the input asks (with a journal) and run again, succeeds.
  Bytes result = readFile(work->target());
  unsigned stopAt = in.flags & kNoJournal ? 0 : in.flags >> kStopShift;
  Outcome second = run11(in, payload11(in, result), result, stopAt);
  check(second.ok() || resourceFailure(second) ||
            (result == in.old && second.code() == Outcome::kAlreadyPatched),
        "the commands' own result, as NEW, was refused", second);
}

// Seeds ---------------------------------------------------------------------

FuzzInput seed10() {
  FuzzInput in;
  in.old = patternBytes(200, 1);
  PayloadBuilder b;
  b.move(0, 50, 100).fill(10, 20, 0xAA).writeAbsolute(150, {1, 2, 3}).writeRelative(4, {9, 8});
  b.resize(300).resize(180);
  Bytes expected = in.old;
  std::memmove(expected.data() + 50, expected.data(), 100);
  std::memset(expected.data() + 10, 0xAA, 20);
  const Bytes firstWrite = {1, 2, 3}, secondWrite = {9, 8};
  std::copy(firstWrite.begin(), firstWrite.end(), expected.begin() + 150);
  std::copy(secondWrite.begin(), secondWrite.end(), expected.begin() + 157);
  expected.resize(180);
  b.verify(0, 180, platform::sha256(expected.data(), expected.size()));
  b.end();
  in.commands = b.commands();
  return in;
}

// The 1.1 commands of every kind, with a shift map and a code add.
Payload11Builder commands11() {
  Payload11Builder b;
  b.shiftMap(kShiftMapX86_64, {{0x1000, 0x400, 0x20}});
  b.move(0, 64, 128).fill(8, 16, 0x5A).writeAbsolute(200, {1, 2, 3, 4}).writeRelative(3, {7});
  b.addAbsolute(20, {1, 0, 0, 0xFF}).addRelative(2, {5, 5});
  b.codeAdd(300, {0xE8, 0x10, 0, 0, 0, 0x90}, 0x1100);
  b.resize(400).resize(320).end();
  return b;
}

std::vector<FuzzInput> seeds11() {
  FuzzInput base;
  base.flags = kFormat11;
  base.old = patternBytes(256, 2);
  Payload11Builder b = commands11();

  std::vector<FuzzInput> seeds;
  FuzzInput stored = base;
  stored.commands = b.commands();
  stored.data = b.data();
  seeds.push_back(stored);

  FuzzInput split = base;
  split.codecs = kSplitAdds << 4;
  split.commands = b.commands();
  split.adds = b.adds();
  split.data = b.literals();
  seeds.push_back(split);

  for (bool inline_ : {false, true}) {
    FuzzInput compact = base;
    std::vector<uint8_t> out;
    if (!creator::compactCommands(b.commands(), b.data(), inline_, out)) continue;
    compact.codecs = static_cast<uint8_t>(kCompactCommands | (inline_ ? kDataInline << 4 : 0));
    compact.commands = out;
    if (!inline_) compact.data = b.data();
    seeds.push_back(compact);
  }

  // Each codec on both streams.
  auto encode = [](uint8_t codec, const Bytes& decoded, Bytes& stored) {
    std::vector<uint8_t> out;
    bool ok = codec == kCodecLzma2 ? creator::compressLzma2(decoded, creator::StreamKind::kData, out)
              : codec == kCodecLz4 ? creator::compressLz4(decoded, out)
                                   : creator::compressLzma(decoded, 0x5D, out);
    stored = out;
    return ok;
  };
  for (uint8_t codec : {kCodecLzma2, kCodecLz4, kCodecLzma}) {
    FuzzInput coded = base;
    coded.codecs = static_cast<uint8_t>(codec | codec << 4);
    coded.decoded[0] = static_cast<uint16_t>(b.commands().size());
    coded.decoded[1] = static_cast<uint16_t>(b.data().size());
    if (!encode(codec, b.commands(), coded.commands) || !encode(codec, b.data(), coded.data)) continue;
    seeds.push_back(coded);
  }

  FuzzInput noJournal = stored;
  noJournal.flags |= kNoJournal;
  seeds.push_back(noJournal);
  FuzzInput stopped = stored;
  stopped.flags |= 3 << kStopShift;
  seeds.push_back(stopped);
  FuzzInput newIsOld = stored;
  newIsOld.flags |= kNewIsOld;
  seeds.push_back(newIsOld);
  return seeds;
}

// Fills the corpus directory among the arguments when it is empty.
void writeSeeds(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    std::error_code error;
    if (!std::filesystem::is_directory(argv[i], error) || !std::filesystem::is_empty(argv[i], error)) return;
    std::vector<FuzzInput> seeds = seeds11();
    seeds.push_back(seed10());
    for (size_t n = 0; n < seeds.size(); ++n) {
      writeFile(std::string(argv[i]) + "/seed-" + std::to_string(n), unparse(seeds[n]));
    }
    return;
  }
}

}  // namespace
}  // namespace selfpatch::testing

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  using namespace selfpatch::testing;
  writeSeeds(*argc, *argv);
  rlimit limit{kFileSizeLimit, kFileSizeLimit};
  setrlimit(RLIMIT_FSIZE, &limit);
  static Work instance;
  work = &instance;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace selfpatch::testing;
  // A file-size limit ends a write with an error, not the process (libFuzzer
  // puts its own handler there after LLVMFuzzerInitialize).
  static bool xfszIgnored = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  static_cast<void>(xfszIgnored);
  FuzzInput in;
  if (!parse(data, size, in)) return 0;
  if (in.flags & kFormat11) {
    run11(in);
  } else {
    run10(in);
  }
  work->clear();
  return 0;
}
