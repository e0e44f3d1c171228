// POSIX RawFile: a descriptor with pread/pwrite/ftruncate; a target is held
// with flock; a sync started ahead runs in a child process.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/posix_text.h"
#include "platform/raw_file.h"

namespace selfpatch::platform {

std::unique_ptr<RawFile> RawFile::open(const std::wstring& path, Access access) {
  std::string bytes;
  encodeLocale(path, bytes);
  if (bytes.empty() || bytes.find('\0') != std::string::npos) return nullptr;
  int flags = (access == Access::kReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  int fd;
  do {
    fd = ::open(bytes.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<RawFile>(new RawFile(fd, fd));
}

std::unique_ptr<RawFile> RawFile::openTarget(const std::wstring& path, OpenError& error, Access access) {
  error = OpenError::kCannotOpen;
  std::string bytes;
  encodeLocale(path, bytes);
  if (bytes.empty() || bytes.find('\0') != std::string::npos) return nullptr;
  // A special file is refused before it is opened (opening a device can have
  // effects of its own), and again after, in case the name changed meanwhile.
  struct stat before;
  if (::stat(bytes.c_str(), &before) != 0 || S_ISDIR(before.st_mode)) return nullptr;
  if (!S_ISREG(before.st_mode)) {
    error = OpenError::kNotRegular;
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(bytes.c_str(), (access == Access::kRead ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  std::unique_ptr<RawFile> file(new RawFile(fd, fd));
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    error = OpenError::kNotRegular;
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  int locked;
  do {
    locked = ::flock(fd, (access == Access::kRead ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) {
    error = OpenError::kBusy;
    return nullptr;
  }  // any other error: this file system can't lock; go on unlocked
  error = OpenError::kNone;
  return file;
}

RawFile::~RawFile() {
  finishStartedSync();
  if (open_) ::close(static_cast<int>(handle_));
}

int64_t RawFile::readAt(int64_t offset, void* buffer, size_t n) {
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t got =
        ::pread(static_cast<int>(handle_), out + done, n - done, offset + static_cast<int64_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

bool RawFile::writeAt(int64_t offset, const void* buffer, size_t n) {
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t put =
        ::pwrite(static_cast<int>(handle_), in + done, n - done, offset + static_cast<int64_t>(done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool RawFile::writeGathered(int64_t offset, const Piece* pieces, int count) {
  constexpr int kMost = 256;  // pieces per call
  struct iovec vectors[kMost];
  int next = 0;
  size_t skip = 0;  // of pieces[next], already written
  for (;;) {
    // Empty pieces (and what is written of the next) are passed over.
    while (next < count && pieces[next].size == skip) {
      ++next;
      skip = 0;
    }
    if (next == count) return true;
    int n = 0;
    for (int i = next; i < count && n < kMost; ++i, ++n) {
      size_t from = i == next ? skip : 0;
      vectors[n].iov_base = const_cast<uint8_t*>(static_cast<const uint8_t*>(pieces[i].data) + from);
      vectors[n].iov_len = pieces[i].size - from;
    }
    ssize_t put = ::pwritev(static_cast<int>(handle_), vectors, n, offset);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;
    offset += put;
    // Past what went out.
    for (auto done = static_cast<size_t>(put); done > 0 && next < count;) {
      size_t left = pieces[next].size - skip;
      if (done < left) {
        skip += done;
        done = 0;
      } else {
        done -= left;
        ++next;
        skip = 0;
      }
    }
  }
}

int64_t RawFile::size() {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) return -1;
  return st.st_size;
}

bool RawFile::truncate(int64_t size) {
  if (size < 0) return false;
  int rc;
  do {
    rc = ::ftruncate(static_cast<int>(handle_), size);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool RawFile::allocate(int64_t size) {
  int64_t now = this->size();
  if (size < 0 || now < 0) return false;
  if (size <= now) return true;
  int rc;
  do {
    rc = ::posix_fallocate(static_cast<int>(handle_), 0, size);
  } while (rc == EINTR);
  if (rc != EOPNOTSUPP && rc != EINVAL) return rc == 0;
  // No allocation ahead here: write the zeros.
  // Never written: zero-initialised, it takes no room in the image (a const
  // array of zeros would be stored in it).
  static char zeros[65536];
  for (int64_t at = now; at < size; at += static_cast<int64_t>(sizeof zeros)) {
    if (!writeAt(at, zeros, static_cast<size_t>(std::min<int64_t>(sizeof zeros, size - at)))) return false;
  }
  return true;
}

namespace {
bool childSyncAllowed = false;
}  // namespace

void RawFile::allowChildSync() { childSyncAllowed = true; }

bool RawFile::startSync() {
  if (startedSync_ != 0) return true;
  // A child process syncs the file (the same open file) while this one goes
  // on; its exit status is the sync's result. Not where children are reaped
  // unseen or by a handler (SIGCHLD ignored or caught): the status could be
  // lost.
  struct sigaction child;
  if (!childSyncAllowed || ::sigaction(SIGCHLD, nullptr, &child) != 0 ||
      (child.sa_flags & (SA_SIGINFO | SA_NOCLDWAIT)) != 0 || child.sa_handler != SIG_DFL) {
    return false;
  }
  // The child syncs through a descriptor of its own (the same file opened
  // again) and lets go of this one, which holds the file's lock, before this
  // process goes on (it waits for the end of a pipe that the child closes
  // then): the lock ends with this process, even when it is killed while the
  // child still syncs, and the next run is not refused meanwhile.
  char self[48];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", static_cast<int>(handle_));
  int own;
  do {
    own = ::open(self, O_RDONLY | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  if (own < 0) return false;
  int let[2];
  if (::pipe2(let, O_CLOEXEC) != 0) {
    ::close(own);
    return false;
  }
  pid_t pid = ::fork();
  if (pid != 0) {
    ::close(own);
    ::close(let[1]);
    // The child closed the lock's descriptor (or ended): end of file.
    char byte;
    while (::read(let[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(let[0]);
  }
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(static_cast<int>(handle_));
    ::close(let[0]);
    ::close(let[1]);
    // Ctrl+C, a hang-up or a polite kill is for the run, which stops at its
    // next safe point: the sync it counts on finishes first.
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    _exit(::fdatasync(own) == 0 ? 0 : 1);
  }
  startedSync_ = static_cast<uint64_t>(pid);
  return true;
}

bool RawFile::finishStartedSync() {
  if (startedSync_ == 0) return true;
  const auto pid = static_cast<pid_t>(startedSync_);
  startedSync_ = 0;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  // The child's sync error is this sync's error. (The kernel reports a
  // failed write-out to each open file that was open when it failed, once:
  // the child's, opened just before its sync, sees those since; the sync of
  // this one that follows, every one since this one's last sync.)
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RawFile::startWriteBack() {
#ifdef __linux__
  // A failure here is met again, and reported, by the sync that follows.
  ::sync_file_range(static_cast<int>(handle_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void RawFile::startRangeWriteBack(int64_t offset, int64_t length) {
#ifdef __linux__
  // A hint as above: the sync that follows meets any failure again.
  ::sync_file_range(static_cast<int>(handle_), offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

bool RawFile::sync() {
  if (!finishStartedSync()) {
    // Still sync, for what the failed one left out; the result stands.
    ::fdatasync(static_cast<int>(handle_));
    return false;
  }
  int rc;
  do {
    rc = ::fdatasync(static_cast<int>(handle_));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool RawFile::close() {
  if (!open_) return true;
  finishStartedSync();
  open_ = false;
  return ::close(static_cast<int>(handle_)) == 0;
}

}  // namespace selfpatch::platform
