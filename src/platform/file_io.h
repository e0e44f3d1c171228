// An open file addressed by position: the interface FileStream works over.
// RawFile implements it with the system's calls; tests put their own layers
// beneath a stream (fault injection, crash simulation) and the journal puts a
// write-ahead guard between a target stream and its RawFile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace selfpatch::platform {

class FileIo {
 public:
  virtual ~FileIo() = default;

  // Reads up to n bytes at offset. Returns the number of bytes read (fewer
  // than n only at the end of the file) or -1 on error.
  virtual int64_t readAt(int64_t offset, void* buffer, size_t n) = 0;
  // Writes all n bytes at offset, growing the file (with zero bytes in any
  // gap) as needed. False on error.
  virtual bool writeAt(int64_t offset, const void* buffer, size_t n) = 0;
  // Writes pieces of memory one after another from offset, as writeAt of
  // each would (RawFile: with one system call where it can). False on error.
  struct Piece {
    const void* data;
    size_t size;
  };
  virtual bool writeGathered(int64_t offset, const Piece* pieces, int count) {
    for (int i = 0; i < count; ++i) {
      if (!writeAt(offset, pieces[i].data, pieces[i].size)) return false;
      offset += static_cast<int64_t>(pieces[i].size);
    }
    return true;
  }
  // The file's size, or -1 on error.
  virtual int64_t size() = 0;
  // Sets the file's size: cuts it, or extends it with zero bytes.
  virtual bool truncate(int64_t size) = 0;
  // Makes the file at least size bytes long with its storage allocated
  // (not sparse), so that later writes below size can't run out of space;
  // new bytes read as zeros. False when the space can't be had. (Layers
  // without storage of their own just extend the file.)
  virtual bool allocate(int64_t size) { return size <= this->size() || truncate(size); }
  // Puts the file's data (and its size) on stable storage. False on error.
  virtual bool sync() = 0;
  // Starts putting the file's data on stable storage without waiting for it,
  // so that the caller can go on reading meanwhile; the next sync() waits for
  // it and reports how it went. False when it could not be started (sync()
  // then does all the work). Layers that pass reads and writes through pass
  // it on; by default nothing is started.
  virtual bool startSync() { return false; }
  // Starts writing the file's changed data out without waiting for it (a
  // hint: nothing is promised until the next sync(), which waits for what
  // is still under way), so that the caller can read meanwhile while the
  // disk works. By default nothing is started.
  virtual void startWriteBack() {}
  // The same for the changed data of [offset, offset + length) alone.
  virtual void startRangeWriteBack(int64_t offset, int64_t length) {
    (void)offset;
    (void)length;
  }
  // Closes the file; false when the system reports an error on close.
  virtual bool close() = 0;
  // A descriptor number of the open file, or any non-negative number for a
  // file that has none.
  virtual int descriptor() const = 0;
};

}  // namespace selfpatch::platform
