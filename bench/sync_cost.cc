// What flushing to stable storage costs on the disk of a directory, for the
// journal's floor (bench/resume/run):
//   b  one barrier: a 4 KiB write and fdatasync, median of many;
//   c  the cost per byte of writing and syncing: a write of LARGE bytes and
//      fdatasync, median of a few, less b, divided by LARGE.
// The file is allocated first (as a journal made whole before use) and
// removed at the end.
//
// With --steps N, also the disk's time for the journal's step pattern alone:
// N steps, each a stash of STASH bytes written to a journal file (two slots
// in turn), the target synced, a 4 KiB record written and the journal
// synced, then TARGET bytes written to a target file from its end down
// (write-back started as each is written, as the applier does), and a last
// sync of the target; then the same with no stash. No byte is read or
// computed, so this is what the disk asks of such steps however fast the
// program around them.
//
//   sync_cost DIR [--small-runs N] [--large-bytes BYTES] [--large-runs N]
//                 [--steps N --step-target BYTES --step-stash BYTES]
//
// Prints "b SECONDS" and "c SECONDS_PER_BYTE", with --steps also
// "steps SECONDS" and "steps_no_stash SECONDS".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "sync_cost: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void writeAll(int fd, const unsigned char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, data, size, offset);
    if (n <= 0) fail("write");
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
}

// Bytes of no simple pattern (not zeros, which a disk or file system might
// treat apart).
std::vector<unsigned char> patterned(size_t size) {
  std::vector<unsigned char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  return data;
}

void syncData(int fd) {
  if (fdatasync(fd) != 0) fail("fdatasync");
}

void startWriteBack(int fd, off_t offset, size_t size) {
#ifdef __linux__
  sync_file_range(fd, offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)size;
#endif
}

// The journal's step pattern (see the top), in seconds.
double timeSteps(const std::string& dir, long long steps, size_t target, size_t stash,
                 const std::vector<unsigned char>& data) {
  const std::string targetPath = dir + "/sync-cost-target.tmp", journalPath = dir + "/sync-cost-journal.tmp";
  int t = open(targetPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  int j = open(journalPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (t < 0 || j < 0) fail("open " + dir);
  const off_t targetSize = static_cast<off_t>(steps) * static_cast<off_t>(target);
  for (off_t at = 0; at < targetSize; at += static_cast<off_t>(target)) writeAll(t, data.data(), target, at);
  const off_t slot = 4096 + static_cast<off_t>(stash);
  if (posix_fallocate(j, 0, 2 * slot) != 0) fail("posix_fallocate");
  if (fsync(t) != 0 || fsync(j) != 0) fail("fsync");

  double start = now();
  for (long long k = 0; k < steps; ++k) {
    const off_t record = (k % 2) * slot;
    if (stash > 0) {
      writeAll(j, data.data(), stash, record + 4096);
      startWriteBack(j, record + 4096, stash);
    }
    syncData(t);
    writeAll(j, data.data(), 4096, record);
    syncData(j);
    const off_t at = targetSize - static_cast<off_t>(k + 1) * static_cast<off_t>(target);
    writeAll(t, data.data(), target, at);
    startWriteBack(t, at, target);
  }
  syncData(t);
  double seconds = now() - start;
  close(t);
  close(j);
  unlink(targetPath.c_str());
  unlink(journalPath.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: sync_cost DIR [--small-runs N] [--large-bytes BYTES] [--large-runs N]"
                 " [--steps N --step-target BYTES --step-stash BYTES]\n");
    return 2;
  }
  std::string dir = argv[1];
  int smallRuns = 200, largeRuns = 7;
  size_t largeBytes = 8 << 20;
  long long steps = 0;
  size_t stepTarget = 0, stepStash = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    long long value = std::atoll(argv[i + 1]);
    const long long least = option == "--step-stash" ? 0 : 1;  // (a step may stash nothing)
    if (value < least) {
      std::fprintf(stderr, "sync_cost: %s needs a %s number\n", option.c_str(), least ? "positive" : "non-negative");
      return 2;
    }
    if (option == "--small-runs") {
      smallRuns = static_cast<int>(value);
    } else if (option == "--large-bytes") {
      largeBytes = static_cast<size_t>(value);
    } else if (option == "--large-runs") {
      largeRuns = static_cast<int>(value);
    } else if (option == "--steps") {
      steps = value;
    } else if (option == "--step-target") {
      stepTarget = static_cast<size_t>(value);
    } else if (option == "--step-stash") {
      stepStash = static_cast<size_t>(value);
    } else {
      std::fprintf(stderr, "sync_cost: unknown option %s\n", option.c_str());
      return 2;
    }
  }

  const std::string path = dir + "/sync-cost.tmp";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("open " + path);
  if (posix_fallocate(fd, 0, static_cast<off_t>(largeBytes)) != 0) fail("posix_fallocate");
  std::vector<unsigned char> buffer = patterned(largeBytes);
  writeAll(fd, buffer.data(), buffer.size(), 0);
  if (fsync(fd) != 0) fail("fsync");

  std::vector<double> small, large;
  for (int r = 0; r < smallRuns; ++r) {
    buffer[0] = static_cast<unsigned char>(r);
    double start = now();
    writeAll(fd, buffer.data(), 4096, static_cast<off_t>(4096 * (r % 16)));
    if (fdatasync(fd) != 0) fail("fdatasync");
    small.push_back(now() - start);
  }
  for (int r = 0; r < largeRuns; ++r) {
    buffer[0] = static_cast<unsigned char>(r + 1);
    double start = now();
    writeAll(fd, buffer.data(), buffer.size(), 0);
    if (fdatasync(fd) != 0) fail("fdatasync");
    large.push_back(now() - start);
  }
  close(fd);
  unlink(path.c_str());

  const double b = median(small);
  const double c = std::max(0.0, median(large) - b) / static_cast<double>(largeBytes);
  std::printf("b %.9f\nc %.15f\n", b, c);
  if (steps > 0) {
    if (stepTarget == 0) {
      std::fprintf(stderr, "sync_cost: --steps needs --step-target\n");
      return 2;
    }
    std::vector<unsigned char> data = patterned(std::max(stepTarget, stepStash));
    std::printf("steps %.6f\n", timeSteps(dir, steps, stepTarget, stepStash, data));
    std::printf("steps_no_stash %.6f\n", timeSteps(dir, steps, stepTarget, 0, data));
  }
  return 0;
}
