#include "creator/create_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "creator/mapped_file.h"
#include "creator/payload11_creator.h"
#include "creator/self_check.h"
#include "platform/file_system.h"
#include "platform/platform.h"

namespace selfpatch::creator {

namespace {

std::string describe(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A sink onto an open file, buffered, after `base` bytes that are already there.
class FileSink : public ByteSink {
 public:
  FileSink(int fd, uint64_t base) : fd_(fd), base_(base), buffer_(new uint8_t[kBufferSize]) {}

  void write(const void* data, size_t n) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_ += n;
    while (n > 0) {
      size_t room = kBufferSize - used_;
      size_t take = n < room ? n : room;
      std::memcpy(buffer_.get() + used_, bytes, take);
      used_ += take;
      bytes += take;
      n -= take;
      if (used_ == kBufferSize) flush();
    }
  }

  void rewrite(uint64_t offset, const void* data, size_t n) override {
    flush();
    if (error_ == 0 && pwrite(fd_, data, n, static_cast<off_t>(base_ + offset)) != static_cast<ssize_t>(n)) {
      error_ = errno ? errno : EIO;
    }
  }

  uint64_t size() const override { return size_; }

  // 0, or the errno of the first failed write.
  int finish() {
    flush();
    return error_;
  }

 private:
  static constexpr size_t kBufferSize = size_t{1} << 20;

  void flush() {
    const uint8_t* p = buffer_.get();
    while (used_ > 0 && error_ == 0) {
      ssize_t done = pwrite(fd_, p, used_, static_cast<off_t>(base_ + written_));
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) {
        error_ = done < 0 ? errno : EIO;
        break;
      }
      p += done;
      used_ -= static_cast<size_t>(done);
      written_ += static_cast<uint64_t>(done);
    }
    used_ = 0;
  }

  int fd_;
  uint64_t base_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  uint64_t size_ = 0;
  int error_ = 0;
};

// A Windows program: "MZ", and "PE\0\0" where e_lfanew (at 0x3C) points.
bool isPortableExecutable(std::span<const uint8_t> bytes) {
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
  uint64_t pe = 0;
  for (int i = 3; i >= 0; --i) pe = (pe << 8) | bytes[0x3C + i];
  return pe + 4 <= bytes.size() && bytes[pe] == 'P' && bytes[pe + 1] == 'E' && bytes[pe + 2] == 0 &&
         bytes[pe + 3] == 0;
}

// Copies the stub into fd; its size goes to size, whether it is a Windows
// program to windows.
bool copyStub(const std::string& path, int fd, uint64_t& size, bool& windows, std::string& error) {
  MappedFile stub;
  if (!stub.open(path, error)) {
    error = "applier stub: " + error;
    return false;
  }
  auto bytes = stub.bytes();
  size = bytes.size();
  windows = isPortableExecutable(bytes);
  if (size == 0) {
    error = "applier stub " + path + " is empty";
    return false;
  }
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = describe("cannot write the patch", n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Puts the finished temporary file in PATCH's place.
bool install(const std::string& temporary, const std::string& patchPath, bool force, std::string& error) {
  if (force) {
    if (std::rename(temporary.c_str(), patchPath.c_str()) == 0) return true;
  } else {
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, patchPath.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == EINVAL || errno == ENOSYS) {  // the file system can't refuse to replace: ask first
      struct stat info;
      if (lstat(patchPath.c_str(), &info) == 0)
        errno = EEXIST;
      else if (std::rename(temporary.c_str(), patchPath.c_str()) == 0)
        return true;
    }
    if (errno == EEXIST) {
      error = patchPath + " already exists (use --force to replace it)";
      return false;
    }
  }
  error = describe("cannot write " + patchPath, errno);
  return false;
}

}  // namespace

std::string defaultStubPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return "";
  std::string self(buffer, static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/selfpatch-apply";
}

bool createPatch(const CreateRequest& request, CreateResult& result, std::string& error) {
  MappedFile oldFile;
  MappedFile newFile;
  if (!oldFile.open(request.oldPath, error) || !newFile.open(request.newPath, error)) return false;

  // PATCH must not be one of the inputs, and must not exist unless forced.
  struct stat patchInfo;
  if (stat(request.patchPath.c_str(), &patchInfo) == 0) {
    for (const std::string* input : {&request.oldPath, &request.newPath, &request.stubPath}) {
      struct stat info;
      if (stat(input->c_str(), &info) == 0 && sameFile(info, patchInfo)) {
        error = request.patchPath + " is one of the input files";
        return false;
      }
    }
    if (!request.force) {
      error = request.patchPath + " already exists (use --force to replace it)";
      return false;
    }
    // The patch takes PATCH's name by a rename, which would put a regular
    // file in the place of a device, a pipe or a socket (/dev/null).
    if (!S_ISREG(patchInfo.st_mode)) {
      error = request.patchPath + " is not a regular file (--force replaces only a regular file)";
      return false;
    }
  }

  std::string temporary = request.patchPath + ".tmp-XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = describe("cannot create a file beside " + request.patchPath, errno);
    return false;
  }
  bool windows = false;
  bool ok = copyStub(request.stubPath, fd, result.stubSize, windows, error);
  if (ok) {
    // The passes over OLD and NEW report progress every few MiB; each time
    // they let go of the pages read so far, so that memory holds the index
    // and the stretches in use rather than both files whole.
    Progress progress = [&](const char* step, uint64_t done, uint64_t total) {
      oldFile.releasePages();
      newFile.releasePages();
      report(request.progress, step, done, total);
    };
    FileSink sink(fd, result.stubSize);
    // A Windows patch ends on 8 bytes: a signing tool then appends its
    // certificate table right after the trailer.
    PayloadPlacement placement{result.stubSize, windows ? uint64_t{8} : uint64_t{1}};
    Payload11Options options;
    options.coding = request.compressStreams ? StreamCoding::kCompressed : StreamCoding::kStored;
    options.placement = placement;
    options.alignment = Alignment::kFine;
    result.payload = request.format == PayloadFormat::k10
                         ? writePayload(oldFile.bytes(), newFile.bytes(), sink, progress, placement)
                         : writePayload11(oldFile.bytes(), newFile.bytes(), sink, progress, options);
    oldFile.releasePages();
    newFile.releasePages();
    if (int failure = sink.finish()) {
      error = describe("cannot write the patch", failure);
      ok = false;
    }
  }
  if (ok) {
    // Executable for whoever may read it, as the umask allows.
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0777 & ~mask) != 0) {
      error = describe("cannot make the patch executable", errno);
      ok = false;
    }
  }
  // On stable storage before it takes PATCH's name: a power loss after the
  // rename must not leave an empty or partial patch there.
  if (ok && fsync(fd) != 0) {
    error = describe("cannot write the patch", errno);
    ok = false;
  }
  if (close(fd) != 0 && ok) {
    error = describe("cannot write the patch", errno);
    ok = false;
  }
  if (ok) {
    report(request.progress, "checking", 0, 1);
    std::string copy = request.patchPath + ".check-" + temporary.substr(temporary.size() - 6);
    ok = selfCheck(request.oldPath, request.newPath, temporary, copy, error);
    if (!ok) error = "refusing to write " + request.patchPath + ": " + error;
    report(request.progress, "checking", 1, 1);
  }
  if (ok) ok = install(temporary, request.patchPath, request.force, error);
  if (!ok) {
    unlink(temporary.c_str());
    return false;
  }
  // And the new name with it.
  if (!platform::syncParentDirectory(platform::decodeCodePage(platform::kAnsiCodePage, request.patchPath))) {
    error = describe(request.patchPath + " is written, but its directory can't be synced", errno);
    return false;
  }
  return true;
}

}  // namespace selfpatch::creator
