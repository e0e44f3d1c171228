// An open file addressed by position: the system calls beneath FileStream.
// One class, implemented per system in raw_file_posix.cc / raw_file_windows.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_io.h"

namespace selfpatch::platform {

class RawFile final : public FileIo {
 public:
  enum class Access { kRead, kReadWrite };

  // Opens an existing file without truncating it, with no sharing
  // restrictions. Returns null when the file can't be opened with that access
  // (also for a directory).
  static std::unique_ptr<RawFile> open(const std::wstring& path, Access access);
  // Creates a file that must not exist yet, for reading and writing (the
  // journal). Null when it exists or can't be made. (file_system_*.cc)
  static std::unique_ptr<RawFile> create(const std::wstring& path);

  // Why openTarget failed.
  enum class OpenError {
    kNone,
    kCannotOpen,  // missing, not permitted, a directory, ...
    kNotRegular,  // a device, FIFO, socket (Windows: not a disk file)
    kBusy,        // another opener holds the target (see openTarget)
  };
  // Opens an existing regular file for update as the target of a patch run:
  // anything but a regular file is refused before anything is read or
  // written (a FIFO does not block the open), and the file is locked against
  // every other openTarget until it is closed (POSIX: flock(LOCK_EX) on this
  // open file; Windows: other writers are denied by the share mode). Where
  // the file system can't lock at all, the file opens unlocked. On failure
  // returns null and sets error. With Access::kRead (a check that changes
  // nothing) the file opens for reading, refused (kBusy) while a run for
  // update holds it, and holds off such runs until it is closed (POSIX:
  // flock(LOCK_SH); Windows: the same share mode).
  static std::unique_ptr<RawFile> openTarget(const std::wstring& path, OpenError& error,
                                             Access access = Access::kReadWrite);

  ~RawFile() override;  // closes the file if close() was not called
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // Reads up to n bytes at offset. Returns the number of bytes read (fewer
  // than n only at the end of the file) or -1 on error.
  int64_t readAt(int64_t offset, void* buffer, size_t n) override;
  // Writes all n bytes at offset, growing the file (with zero bytes in any
  // gap) as needed. False on error.
  bool writeAt(int64_t offset, const void* buffer, size_t n) override;
#ifndef _WIN32
  // pwritev, again for what a short write left.
  bool writeGathered(int64_t offset, const Piece* pieces, int count) override;
#endif
  // The file's size, or -1 on error.
  int64_t size() override;
  // Sets the file's size: cuts it, or extends it with zero bytes.
  bool truncate(int64_t size) override;
  // posix_fallocate (zeros written where the file system can't allocate
  // ahead); Windows: its allocation size set, then its end.
  bool allocate(int64_t size) override;
  // Puts the file's data (and its size) on stable storage: fdatasync on
  // POSIX, FlushFileBuffers on Windows. False on error.
  bool sync() override;
  // POSIX: a child process (fork) makes the sync of this file, through a
  // descriptor of its own so that the file's lock stays with this process,
  // and exits with its result, which sync() waits for; false unless
  // allowChildSync() was called, and where no child can be made or its
  // status might be taken by someone else (SIGCHLD ignored or handled).
  // (The kernel's asynchronous fdatasync, IOCB_CMD_FDSYNC, costs a wait of
  // tens of milliseconds for its context's teardown, more than it saves
  // here.) Windows: false.
  bool startSync() override;
  // Lets startSync make child processes: for programs of our own only (a
  // library's host may reap children or run fork handlers of its own).
  static void allowChildSync();
  // Linux: sync_file_range(SYNC_FILE_RANGE_WRITE) over the whole file, in
  // this process (no child). Elsewhere nothing.
  void startWriteBack() override;
  // Linux: sync_file_range(SYNC_FILE_RANGE_WRITE) over the range. Elsewhere
  // nothing.
  void startRangeWriteBack(int64_t offset, int64_t length) override;
  // Closes the file; false when the system reports an error on close.
  bool close() override;
  // The descriptor number of the open file (the C runtime's on Windows).
  int descriptor() const override { return descriptor_; }

 private:
  RawFile(intptr_t handle, int descriptor) : handle_(handle), descriptor_(descriptor) {}
  intptr_t handle_;  // a descriptor on POSIX, a HANDLE on Windows
  int descriptor_;
  bool open_ = true;
  // Waits for the sync that startSync started, if any: false when it failed.
  bool finishStartedSync();
  uint64_t startedSync_ = 0;  // POSIX: the process making a started sync, 0 for none
};

}  // namespace selfpatch::platform
