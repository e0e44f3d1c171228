#include "platform/file_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace selfpatch::platform {

namespace {

constexpr int64_t kWindow = static_cast<int64_t>(FileStream::kWindowSize);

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
  auto file = RawFile::open(path, writable ? RawFile::Access::kReadWrite : RawFile::Access::kRead);
  if (!file) return nullptr;
  return over(std::move(file), writable);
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

bool FileStream::writeBack() {
  if (dirtyBegin_ == dirtyEnd_) return true;
  const uint8_t* from = window_.get() + (dirtyBegin_ - windowStart_);
  if (!file_->writeAt(dirtyBegin_, from, static_cast<size_t>(dirtyEnd_ - dirtyBegin_))) {
    error_ = true;
    return false;
  }
  dirtyBegin_ = dirtyEnd_ = 0;
  if (!windowLoaded_) windowStart_ = -1;  // it held nothing but the dirty span
  return true;
}

// Makes the window cover [start, start + kWindowSize), empty: nothing of the
// file is read until a write needs it (loadAroundDirtySpan).
bool FileStream::enterWindow(int64_t start) {
  if (windowStart_ == start) return true;
  if (!writeBack()) return false;
  if (!window_) {
    window_.reset(new (std::nothrow) uint8_t[kWindowSize]);
    if (!window_) {
      error_ = true;
      return false;
    }
  }
  windowStart_ = start;
  windowLoaded_ = false;
  return true;
}

// Fills the window around its dirty span with the file's bytes; bytes at or
// past the end of the file read as zero, as the file will once a write
// reaches past them.
bool FileStream::loadAroundDirtySpan() {
  uint8_t* window = window_.get();
  auto load = [&](int64_t from, int64_t to) {
    if (from >= to) return true;
    int64_t got = file_->readAt(from, window + (from - windowStart_), static_cast<size_t>(to - from));
    if (got < 0) return false;
    std::memset(window + (from + got - windowStart_), 0, static_cast<size_t>(to - from - got));
    return true;
  };
  int64_t end = windowStart_ + kWindow;
  bool ok = dirtyBegin_ == dirtyEnd_ ? load(windowStart_, end)
                                     : load(windowStart_, dirtyBegin_) && load(dirtyEnd_, end);
  if (!ok) {
    error_ = true;
    return false;
  }
  windowLoaded_ = true;
  return true;
}

size_t FileStream::read(void* buffer, size_t n) {
  if (position_ >= size_ || n == 0) return 0;
  uint64_t available = static_cast<uint64_t>(size_ - position_);
  size_t want = available < n ? static_cast<size_t>(available) : n;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t end = position_ + static_cast<int64_t>(want);
  // The window holds the newest bytes of what it covers: all of it once
  // loaded, else its dirty span.
  int64_t validBegin = windowLoaded_ ? windowStart_ : dirtyBegin_;
  int64_t validEnd = windowLoaded_ ? windowStart_ + kWindow : dirtyEnd_;
  if (windowStart_ < 0) validBegin = validEnd = 0;
  if (position_ < validBegin || end > validEnd) {
    int64_t got = file_->readAt(position_, out, want);
    if (got < 0) {
      error_ = true;
      return 0;
    }
    // Past the file's end lie bytes that only the window has, or zeros.
    std::memset(out + got, 0, want - static_cast<size_t>(got));
  }
  int64_t from = std::max(position_, validBegin), to = std::min(end, validEnd);
  if (from < to) {
    std::memcpy(out + (from - position_), window_.get() + (from - windowStart_),
                static_cast<size_t>(to - from));
  }
  position_ = end;
  return want;
}

size_t FileStream::writeDirect(const void* buffer, size_t n) {
  if (!writeBack()) return 0;
  int64_t end = position_ + static_cast<int64_t>(n);
  if (windowStart_ >= 0 && windowStart_ < end && position_ < windowStart_ + kWindow) windowStart_ = -1;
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
    size_t offset = static_cast<size_t>(position_ - windowStart_);
    size_t take = std::min(want, kWindowSize - offset);
    int64_t end = position_ + static_cast<int64_t>(take);
    if (dirtyBegin_ == dirtyEnd_) {
      dirtyBegin_ = position_;
      dirtyEnd_ = end;
    } else {
      // A gap between this write and the dirty span must hold the file's bytes.
      if (!windowLoaded_ && (position_ > dirtyEnd_ || end < dirtyBegin_) && !loadAroundDirtySpan()) break;
      dirtyBegin_ = std::min(dirtyBegin_, position_);
      dirtyEnd_ = std::max(dirtyEnd_, end);
    }
    std::memcpy(window_.get() + offset, in + done, take);
    position_ = end;
    size_ = std::max(size_, end);
    done += take;
  }
  return done;
}

bool FileStream::flush() { return writeBack(); }

bool FileStream::sync() {
  if (!file_ || !writeBack() || !file_->sync()) {
    error_ = true;
    return false;
  }
  return true;
}

bool FileStream::close() {
  if (!file_) return false;
  bool ok = writeBack();
  ok = file_->close() && ok;
  file_.reset();
  window_.reset();
  windowStart_ = -1;
  windowLoaded_ = false;
  return ok;
}

int FileStream::descriptor() const { return file_ ? file_->descriptor() : -1; }

bool FileStream::seekDescriptor(int64_t offset) {
  if (!writeBack() || offset < 0) return false;
  position_ = offset;
  return true;
}

bool FileStream::setSize(int64_t size) {
  if (!writable_ || !writeBack() || !file_->truncate(size)) return false;
  size_ = size;
  // Bytes of the window past the new end are no longer in the file.
  if (windowStart_ >= 0 && windowLoaded_ && size < windowStart_ + kWindow) {
    int64_t from = std::max(size, windowStart_);
    std::memset(window_.get() + (from - windowStart_), 0, static_cast<size_t>(windowStart_ + kWindow - from));
  }
  return true;
}

}  // namespace selfpatch::platform
