#include "platform/file_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "platform/platform.h"

namespace selfpatch::platform {

namespace {

constexpr int64_t kWindow = static_cast<int64_t>(FileStream::kWindowSize);
constexpr int64_t kReadBlock = static_cast<int64_t>(FileStream::kReadBlockSize);

int64_t windowStartOf(int64_t offset) { return offset & ~(kWindow - 1); }

}  // namespace

std::unique_ptr<FileStream> FileStream::open(const std::wstring& path, const std::wstring& mode) {
  bool writable;
  if (mode == L"rb") {
    writable = false;
  } else if (mode == L"rb+" || mode == L"r+b") {
    writable = true;
  } else {
    return nullptr;
  }
  return over(RawFile::open(path, writable ? RawFile::Access::kReadWrite : RawFile::Access::kRead), writable);
}

std::unique_ptr<FileStream> FileStream::over(std::unique_ptr<FileIo> file, bool writable) {
  if (!file) return nullptr;
  int64_t size = file->size();
  if (size < 0) return nullptr;
  return std::unique_ptr<FileStream>(new FileStream(std::move(file), writable, size));
}

FileStream::FileStream(std::unique_ptr<FileIo> file, bool writable, int64_t size)
    : file_(std::move(file)), writable_(writable), size_(size) {}

FileStream::~FileStream() {
  if (file_) close();
}

bool FileStream::seek(int64_t offset, Origin origin) {
  int64_t base = origin == Origin::kStart ? 0 : origin == Origin::kCurrent ? position_ : size_;
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return false;
  position_ = target;
  return true;
}

// The read block that holds [offset, end) for a small read, reading it now
// when the read follows closely on one of the last two (a run), or -1 when the
// read is not small or starts no run: it then goes to the file alone.
int FileStream::readBlockFor(int64_t offset, int64_t end) {
  const int64_t blockStart = offset & ~(kReadBlock - 1);
  // (Only a writable stream - a target - reads ahead: a layer beneath a
  // read-only one may answer only for the ranges its reader asks for.)
  if (!writable_ || end - offset > kReadBlock / 4 || end > blockStart + kReadBlock) return -1;
  auto near = [&](int64_t last) { return last >= 0 && offset >= last - kReadBlock && offset <= last + kReadBlock; };
  const bool run = near(smallReadEnds_[0]) || near(smallReadEnds_[1]);
  // This read's part of the file takes the first place; the other part of the
  // two, or the older one when this is a new part, the second.
  if (!near(smallReadEnds_[0])) smallReadEnds_[1] = smallReadEnds_[0];
  smallReadEnds_[0] = end;
  for (int i = 0; i < 2; ++i) {
    if (readBlocks_[i].start == blockStart) return lastBlock_ = i;
  }
  if (!run) return -1;
  // A run of nearby small reads: the block around this one, read at once in
  // place of the block that served less recently.
  ReadBlock& block = readBlocks_[1 - lastBlock_];
  if (!block.bytes) block.bytes.reset(new (std::nothrow) uint8_t[kReadBlockSize]);
  if (!block.bytes) return -1;
  block.start = -1;
  int64_t got = file_->readAt(blockStart, block.bytes.get(), kReadBlockSize);
  if (got < 0) return -2;
  block.start = blockStart;
  block.length = got;
  return lastBlock_ = 1 - lastBlock_;
}

// Reads n bytes of the file at offset into out, zeros past its end: small
// reads close after a previous one through a read block, the others straight
// from the file. False on an I/O error.
bool FileStream::readFile(int64_t offset, uint8_t* out, size_t n) {
  const int64_t end = offset + static_cast<int64_t>(n);
  const int index = readBlockFor(offset, end);
  if (index == -2) return false;
  if (index >= 0) {
    const ReadBlock& block = readBlocks_[index];
    int64_t from = offset - block.start;
    size_t have = from < block.length
                      ? static_cast<size_t>(std::min<int64_t>(block.length - from, static_cast<int64_t>(n)))
                      : 0;
    std::memcpy(out, block.bytes.get() + from, have);
    std::memset(out + have, 0, n - have);
    return true;
  }
  int64_t got = file_->readAt(offset, out, n);
  if (got < 0) return false;
  // Past the file's end lie bytes that only a window has, or zeros.
  std::memset(out + got, 0, n - static_cast<size_t>(got));
  return true;
}

// The file's bytes in [begin, end) are about to change (or did): the read
// blocks no longer hold them.
void FileStream::fileChanged(int64_t begin, int64_t end) {
  ++fileChanges_;
  for (ReadBlock& block : readBlocks_) {
    if (block.start >= 0 && begin < block.start + kReadBlock && end > block.start) block.start = -1;
  }
}

bool FileStream::writeBack(Window& window) {
  if (window.dirtyBegin == window.dirtyEnd) return true;
  fileChanged(window.dirtyBegin, window.dirtyEnd);
  const uint8_t* from = window.bytes.get() + (window.dirtyBegin - window.start);
  if (!file_->writeAt(window.dirtyBegin, from, static_cast<size_t>(window.dirtyEnd - window.dirtyBegin))) {
    error_ = true;
    return false;
  }
  if (writtenBack_) writeBehind(window.start, window.dirtyBegin, window.dirtyEnd);
  window.dirtyBegin = window.dirtyEnd = 0;
  if (!window.loaded) window.start = -1;  // it held nothing but the dirty span
  return true;
}

void FileStream::setWriteBehind(bool on) {
  writtenBack_.reset();
  trackedWindows_ = 0;
  if (!on) return;
  constexpr int64_t kMaxTracked = int64_t{1} << 20;  // 1 TiB of windows, 128 KiB of bits
  const int64_t windows = std::min(size_ / kWindow + 1, kMaxTracked);
  writtenBack_.reset(new (std::nothrow) uint64_t[static_cast<size_t>((windows + 63) / 64)]());
  if (writtenBack_) trackedWindows_ = windows;  // (without the bits, a run goes on without the hint)
}

void FileStream::writeBehind(int64_t windowStart, int64_t begin, int64_t end) {
  const int64_t index = windowStart / kWindow;
  if (index >= trackedWindows_) return;
  uint64_t& word = writtenBack_[index / 64];
  const uint64_t bit = uint64_t{1} << (index % 64);
  if (word & bit) file_->startRangeWriteBack(begin, end - begin);
  word |= bit;
}

bool FileStream::writeBackAll() {
  bool ok = writeBack(windows_[0]);
  return writeBack(windows_[1]) && ok;
}

// Makes the current window cover [start, start + kWindowSize): the other
// window when it covers that already, else the other window is written back
// and reused, empty: nothing of the file is read until a write needs it
// (loadAroundDirtySpan). The window left becomes the other one.
bool FileStream::enterWindow(int64_t start) {
  if (windows_[current_].start == start) return true;
  Window& other = windows_[1 - current_];
  if (other.start != start) {
    if (!writeBack(other)) return false;
    if (!other.bytes) {
      other.bytes.reset(static_cast<uint8_t*>(std::calloc(kWindowSize, 1)));
      other.touched = 0;
      if (!other.bytes) {
        error_ = true;
        return false;
      }
      // A window's first load fills it wherever the file reaches that far:
      // its pages (as many as the file has bytes) are given at once.
      prefault(other.bytes.get(), static_cast<size_t>(std::min<int64_t>(kWindow, size_)));
    }
    other.start = start;
    other.loaded = false;
  }
  current_ = 1 - current_;
  return true;
}

// Fills the window around its dirty span with the file's bytes; bytes at or
// past the end of the file read as zero, as the file will once a write
// reaches past them.
bool FileStream::loadAroundDirtySpan(Window& window) {
  uint8_t* bytes = window.bytes.get();
  auto load = [&](int64_t from, int64_t to) {
    if (from >= to) return true;
    int64_t got = file_->readAt(from, bytes + (from - window.start), static_cast<size_t>(to - from));
    if (got < 0) return false;
    // Past the file's end: zeros, written only where the window held others.
    int64_t zeroFrom = from + got, zeroTo = std::min(to, window.start + static_cast<int64_t>(window.touched));
    if (zeroTo > zeroFrom) std::memset(bytes + (zeroFrom - window.start), 0, static_cast<size_t>(zeroTo - zeroFrom));
    window.touched = std::max(window.touched, static_cast<size_t>(zeroFrom - window.start));
    return true;
  };
  int64_t end = window.start + kWindow;
  bool ok = window.dirtyBegin == window.dirtyEnd
                ? load(window.start, end)
                : load(window.start, window.dirtyBegin) && load(window.dirtyEnd, end);
  if (!ok) {
    error_ = true;
    return false;
  }
  window.loaded = true;
  return true;
}

size_t FileStream::read(void* buffer, size_t n) {
  if (position_ >= size_ || n == 0) return 0;
  uint64_t available = static_cast<uint64_t>(size_ - position_);
  size_t want = available < n ? static_cast<size_t>(available) : n;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t end = position_ + static_cast<int64_t>(want);
  // A window holds the newest bytes of what it covers: all of it once
  // loaded, else its dirty span.
  int64_t validBegin[2], validEnd[2];
  bool inOneWindow = false;
  for (int i = 0; i < 2; ++i) {
    const Window& w = windows_[i];
    validBegin[i] = w.start < 0 ? 0 : w.loaded ? w.start : w.dirtyBegin;
    validEnd[i] = w.start < 0 ? 0 : w.loaded ? w.start + kWindow : w.dirtyEnd;
    inOneWindow = inOneWindow || (position_ >= validBegin[i] && end <= validEnd[i]);
  }
  if (!inOneWindow && !readFile(position_, out, want)) {
    error_ = true;
    return 0;
  }
  for (int i = 0; i < 2; ++i) {
    int64_t from = std::max(position_, validBegin[i]), to = std::min(end, validEnd[i]);
    if (from < to) {
      std::memcpy(out + (from - position_), windows_[i].bytes.get() + (from - windows_[i].start),
                  static_cast<size_t>(to - from));
    }
  }
  position_ = end;
  return want;
}

size_t FileStream::writeDirect(const void* buffer, size_t n) {
  if (!writeBackAll()) return 0;
  int64_t end = position_ + static_cast<int64_t>(n);
  for (Window& w : windows_) {
    if (w.start >= 0 && w.start < end && position_ < w.start + kWindow) w.start = -1;
  }
  fileChanged(position_, end);
  if (!file_->writeAt(position_, buffer, n)) {
    error_ = true;
    return 0;
  }
  position_ = end;
  size_ = std::max(size_, end);
  return n;
}

size_t FileStream::write(const void* buffer, size_t n) {
  if (!writable_ || static_cast<int64_t>(n) > std::numeric_limits<int64_t>::max() - position_) {
    error_ = true;
    return 0;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    size_t want = n - done;
    if (want >= kWindowSize) return done + writeDirect(in + done, want);
    if (!enterWindow(windowStartOf(position_))) break;
    Window& w = windows_[current_];
    size_t offset = static_cast<size_t>(position_ - w.start);
    size_t take = std::min(want, kWindowSize - offset);
    int64_t end = position_ + static_cast<int64_t>(take);
    if (w.dirtyBegin == w.dirtyEnd) {
      w.dirtyBegin = position_;
      w.dirtyEnd = end;
    } else {
      // A gap between this write and the dirty span must hold the file's bytes.
      if (!w.loaded && (position_ > w.dirtyEnd || end < w.dirtyBegin) && !loadAroundDirtySpan(w)) break;
      w.dirtyBegin = std::min(w.dirtyBegin, position_);
      w.dirtyEnd = std::max(w.dirtyEnd, end);
    }
    std::memcpy(w.bytes.get() + offset, in + done, take);
    w.touched = std::max(w.touched, offset + take);
    position_ = end;
    size_ = std::max(size_, end);
    done += take;
  }
  return done;
}

bool FileStream::flush() { return writeBackAll(); }

bool FileStream::writeBackBeforeSync() {
  if (file_ && writeBackAll()) return true;
  error_ = true;
  return false;
}

bool FileStream::sync() {
  if (!writeBackBeforeSync()) return false;
  if (fileChanges_ == syncedChanges_ && !syncStarted_) return true;
  syncStarted_ = false;
  if (!file_->sync()) {
    error_ = true;
    return false;
  }
  syncedChanges_ = fileChanges_;
  return true;
}

bool FileStream::startSync() {
  if (!writeBackBeforeSync()) return false;
  if (!file_->startSync()) return false;
  syncStarted_ = true;
  return true;
}

bool FileStream::startWriteBack() {
  if (!writeBackBeforeSync()) return false;
  file_->startWriteBack();
  return true;
}

bool FileStream::close() {
  if (!file_) return false;
  bool ok = writeBackAll();
  ok = file_->close() && ok;
  file_.reset();
  for (Window& w : windows_) w = Window{};
  for (ReadBlock& block : readBlocks_) block = ReadBlock{};
  return ok;
}

int FileStream::descriptor() const { return file_ ? file_->descriptor() : -1; }

bool FileStream::seekDescriptor(int64_t offset) {
  if (!writeBackAll() || offset < 0) return false;
  position_ = offset;
  return true;
}

bool FileStream::setSize(int64_t size) {
  if (!writable_ || !writeBackAll()) return false;
  dropReadBlocks();
  ++fileChanges_;
  if (!file_->truncate(size)) return false;
  size_ = size;
  // Bytes of a window past the new end are no longer in the file.
  for (Window& w : windows_) {
    if (w.start >= 0 && w.loaded && size < w.start + kWindow) {
      int64_t from = std::max(size, w.start);
      int64_t to = w.start + static_cast<int64_t>(w.touched);
      if (to > from) std::memset(w.bytes.get() + (from - w.start), 0, static_cast<size_t>(to - from));
    }
  }
  return true;
}

}  // namespace selfpatch::platform
