// A buffered file stream with 64-bit positions: the applier's only way to read
// and write files.
//
// Writes go to write-back windows of kWindowSize bytes, aligned to their
// size, over positional reads and writes: seeks only move an integer, small
// writes inside a window are memory copies, and a window's changed span goes
// back to the file with one write when the stream flushes, closes, or needs
// the window for another part of the file. There are two windows, the one
// written last and the one before, so that writes alternating between two
// parts of the file keep both in memory. A window is read from the file only
// once a second write into it leaves a gap to the first, so that scattered
// single writes cost no window read. Reads are served from the window where it holds the bytes and
// from the file otherwise; transfers of a window's size or more bypass it.
// Small reads of a writable stream's file that follow each other closely (the sources of a
// run of short moves, the bytes under a run of adds) are served from read
// blocks of kReadBlockSize bytes read at once, which any change of the file
// beneath them (a write-back, a direct write, a new size, a new layer)
// discards. There are two blocks, so that runs in two parts of the file taken
// in turns (a move's source and the bytes under the adds that follow it) each
// keep theirs.
// The semantics are those of a C runtime update stream: a write past the end
// of the file grows it with zero bytes in the gap, reads see earlier writes,
// and a stream that was only read is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/file_io.h"
#include "platform/raw_file.h"

namespace selfpatch::platform {

class FileStream {
 public:
  enum class Origin { kStart, kCurrent, kEnd };
  static constexpr size_t kWindowSize = size_t{1} << 20;
  static constexpr size_t kReadBlockSize = size_t{64} << 10;

  // mode is "rb" (read only) or "rb+" (read and write, the file must exist
  // and keeps its contents). Returns null when the file can't be opened.
  static std::unique_ptr<FileStream> open(const std::wstring& path, const std::wstring& mode);
  // A stream over an open file of any kind (see file_io.h; RawFile::open or
  // openTarget for real files), read-only unless writable. Null when the
  // file's size can't be had.
  static std::unique_ptr<FileStream> over(std::unique_ptr<FileIo> file, bool writable);

  ~FileStream();  // closes the stream if close() was not called
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Moves the position; fails (leaving it alone) when the result would be
  // negative or overflow.
  bool seek(int64_t offset, Origin origin);
  int64_t tell() const { return position_; }

  // Reads up to n bytes at the position and advances it by what was read:
  // fewer than n at the end of the file or after an error (see hasError).
  size_t read(void* buffer, size_t n);
  // Writes n bytes at the position and advances it; returns n, or fewer when
  // the stream is read-only or an error occurred.
  size_t write(const void* buffer, size_t n);
  bool putByte(uint8_t value) { return write(&value, 1) == 1; }

  // Writes the window's changed bytes to the file.
  bool flush();
  // Flushes, then puts the file's data on stable storage. Once this stream
  // has done that, a sync with no change of the file since (fileChanges) and
  // no sync started since has nothing to do and returns at once.
  bool sync();
  // Flushes, then starts putting the file's data on stable storage where the
  // file can do that without waiting (FileIo::startSync); the next sync()
  // finishes it. False when the flush failed or nothing was started.
  bool startSync();
  // Flushes, then starts writing the file's data out without waiting
  // (FileIo::startWriteBack), so that reads can go on meanwhile; the next
  // sync() waits for it. False when the flush failed.
  bool startWriteBack();
  // Starts writing out [begin, end) of what this stream has put into the
  // file (not what its windows still hold), without waiting: a hint for a
  // part that the next sync will need anyway, so that the disk works while
  // the caller goes on. Nothing changes what the file holds or when a sync
  // returns.
  void startRangeWriteBack(int64_t begin, int64_t end) {
    if (end > begin) file_->startRangeWriteBack(begin, end - begin);
  }
  // Write-behind: from now on, a window's changed span that goes back to a
  // part of the file that this stream already wrote a window back to (a
  // second pass over it, such as the writes after a patch's moves, which
  // most often leaves those bytes as they stay) starts going out to the disk
  // at once (FileIo::startRangeWriteBack), so that the sync at the end has
  // less left to wait for. A first pass starts nothing (its bytes may well
  // change again), nor do writes that bypass the windows. A hint, for a run
  // whose writes go straight to its file: nothing changes what the file
  // holds or when a sync returns. Windows of the file past its size now, or
  // past its first TiB, are not tracked.
  void setWriteBehind(bool on);
  // How many times the file beneath has been changed through this stream (a
  // write-back, a direct write, a new size): equal counts before and after
  // some work mean that the work changed nothing of the file.
  uint64_t fileChanges() const { return fileChanges_; }
  // Reads up to n bytes at offset from the file itself, beneath the window
  // (what a flush or sync put there); the position is left alone. The count
  // read (fewer than n only at the end of the file), or -1 on error.
  int64_t readFromFile(int64_t offset, void* buffer, size_t n) {
    return file_ ? file_->readAt(offset, buffer, n) : -1;
  }
  // Puts a layer between the stream and its file: wrap receives the file
  // (after a flush) and returns what the stream works over from then on.
  // False when the flush fails or wrap returns null (the stream is then
  // unusable).
  template <typename Wrap>
  bool interpose(Wrap wrap) {
    if (!file_ || !flush()) return false;
    dropReadBlocks();  // read beneath the new layer from now on
    file_ = wrap(std::move(file_));
    return file_ != nullptr;
  }
  // Flushes and closes; false when either fails. The stream is unusable after.
  bool close();

  bool hasError() const { return error_; }
  int descriptor() const;

  // Descriptor-level operations. Both flush first. seekDescriptor places the
  // position beneath the buffer, so the next transfer happens at offset;
  // setSize cuts or extends the file and leaves the position alone.
  bool seekDescriptor(int64_t offset);
  bool setSize(int64_t size);

  // The file's size as the stream sees it, including unflushed writes.
  int64_t size() const { return size_; }

 private:
  struct FreeBytes {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
  };
  struct Window {
    // Allocated on first use, zeroed (calloc: pages the system gives zeroed
    // are not written), and zero from touched on: what loads and writes put
    // into it lies below. Past the file's end a window reads as zeros, which
    // then need no writing there.
    std::unique_ptr<uint8_t[], FreeBytes> bytes;
    size_t touched = 0;
    int64_t start = -1;                // -1: covers nothing
    bool loaded = false;               // all of it holds the file's bytes; else only the dirty span
    int64_t dirtyBegin = 0;            // changed span inside the window, absolute offsets;
    int64_t dirtyEnd = 0;              // empty when begin == end
  };

  // File bytes read ahead for small reads: [start, start + length) as the
  // file held them (length short of kReadBlockSize at the file's end).
  struct ReadBlock {
    std::unique_ptr<uint8_t[]> bytes;  // allocated on first use
    int64_t start = -1;                // -1: holds nothing
    int64_t length = 0;
  };

  FileStream(std::unique_ptr<FileIo> file, bool writable, int64_t size);
  bool readFile(int64_t offset, uint8_t* out, size_t n);
  int readBlockFor(int64_t offset, int64_t end);
  void fileChanged(int64_t begin, int64_t end);
  void dropReadBlocks() { readBlocks_[0].start = readBlocks_[1].start = -1; }
  bool enterWindow(int64_t start);
  bool loadAroundDirtySpan(Window& window);
  bool writeBack(Window& window);
  void writeBehind(int64_t windowStart, int64_t begin, int64_t end);
  bool writeBackAll();
  // writeBackAll for a sync of the file, of any kind: a stream without its
  // file or a failed write-back sets the error and returns false.
  bool writeBackBeforeSync();
  size_t writeDirect(const void* buffer, size_t n);

  std::unique_ptr<FileIo> file_;
  bool writable_;
  bool error_ = false;
  int64_t position_ = 0;
  int64_t size_;  // logical size, including what only a window holds
  uint64_t fileChanges_ = 0;
  // fileChanges_ at this stream's last sync that succeeded (none yet: the
  // file may hold what an earlier process left unsynced), and whether a
  // sync was started since.
  uint64_t syncedChanges_ = ~uint64_t{0};
  bool syncStarted_ = false;

  // Two windows over disjoint parts of the file: windows_[current_] takes the
  // writes, the other is the one written before.
  Window windows_[2];
  int current_ = 0;
  // readBlocks_[lastBlock_] served last; the other one is the next to go.
  ReadBlock readBlocks_[2];
  int lastBlock_ = 0;
  // Write-behind (setWriteBehind): one bit per window of the file, set once a
  // window's span has gone back there.
  std::unique_ptr<uint64_t[]> writtenBack_;
  int64_t trackedWindows_ = 0;
  // Where the last small reads of the file ended in two parts of it, the
  // latest first (-1: none).
  int64_t smallReadEnds_[2] = {-1, -1};
};

}  // namespace selfpatch::platform
