// Windows RawFile: a file handle opened by wide path with full sharing (a
// patch's target: shared with readers only), read
// and written at explicit 64-bit offsets (OVERLAPPED on a synchronous handle),
// its size changed through its end-of-file information. The handle is also
// given a C runtime descriptor, which owns it from then on.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>

#include "platform/raw_file.h"

namespace selfpatch::platform {

namespace {

// The largest transfer handed to one ReadFile or WriteFile call.
constexpr size_t kMaxTransfer = size_t{1} << 30;

HANDLE asHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

OVERLAPPED at(int64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return where;
}

}  // namespace

std::unique_ptr<RawFile> RawFile::open(const std::wstring& path, Access access) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return nullptr;
  bool writable = access == Access::kReadWrite;
  DWORD desired = writable ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  // Other processes may read, write, rename and delete the file meanwhile.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory can't be opened.
  HANDLE h =
      CreateFileW(path.c_str(), desired, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int flags = _O_BINARY | (writable ? _O_RDWR : _O_RDONLY);
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (descriptor < 0) {
    CloseHandle(h);
    return nullptr;
  }
  return std::unique_ptr<RawFile>(new RawFile(reinterpret_cast<intptr_t>(h), descriptor));
}

std::unique_ptr<RawFile> RawFile::openTarget(const std::wstring& path, OpenError& error, Access access) {
  error = OpenError::kCannotOpen;
  if (path.empty() || path.find(L'\0') != std::wstring::npos) return nullptr;
  // Others may still read, rename and delete the target, but not write it:
  // a second run fails to open it with a sharing violation.
  // (Opened for reading, it is refused while a run has it open for writing.)
  const bool writable = access == Access::kReadWrite;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0), FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) error = OpenError::kBusy;
    return nullptr;
  }
  if (GetFileType(h) != FILE_TYPE_DISK) {  // a device (NUL, CON), pipe or socket
    CloseHandle(h);
    error = OpenError::kNotRegular;
    return nullptr;
  }
  int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (writable ? _O_RDWR : _O_RDONLY));
  if (descriptor < 0) {
    CloseHandle(h);
    return nullptr;
  }
  error = OpenError::kNone;
  return std::unique_ptr<RawFile>(new RawFile(reinterpret_cast<intptr_t>(h), descriptor));
}

RawFile::~RawFile() {
  if (open_) close();
}

int64_t RawFile::readAt(int64_t offset, void* buffer, size_t n) {
  if (offset < 0) return -1;
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    DWORD want = static_cast<DWORD>(std::min(n - done, kMaxTransfer));
    DWORD got = 0;
    OVERLAPPED where = at(offset + static_cast<int64_t>(done));
    if (!ReadFile(asHandle(handle_), out + done, want, &got, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;  // at or past the end
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

bool RawFile::writeAt(int64_t offset, const void* buffer, size_t n) {
  if (offset < 0) return false;
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < n) {
    DWORD want = static_cast<DWORD>(std::min(n - done, kMaxTransfer));
    DWORD put = 0;
    OVERLAPPED where = at(offset + static_cast<int64_t>(done));
    // Writing past the end grows the file; the gap reads as zero bytes.
    if (!WriteFile(asHandle(handle_), in + done, want, &put, &where) || put == 0) return false;
    done += put;
  }
  return true;
}

int64_t RawFile::size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(asHandle(handle_), &size)) return -1;
  return size.QuadPart;
}

bool RawFile::truncate(int64_t size) {
  if (size < 0) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (SetFileInformationByHandle(asHandle(handle_), FileEndOfFileInfo, &end, sizeof end)) return true;
  // Where that information class is refused: end the file at the handle's own
  // pointer, moved there first.
  LARGE_INTEGER to;
  to.QuadPart = size;
  return SetFilePointerEx(asHandle(handle_), to, nullptr, FILE_BEGIN) && SetEndOfFile(asHandle(handle_));
}

bool RawFile::allocate(int64_t size) {
  int64_t now = this->size();
  if (size < 0 || now < 0) return false;
  if (size <= now) return true;
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = size;
  if (SetFileInformationByHandle(asHandle(handle_), FileAllocationInfo, &allocation, sizeof allocation)) {
    return truncate(size);
  }
  // Where the file system (or the Windows layer under it) can't allocate
  // ahead: write the zeros, which allocates them or fails for want of room.
  // Never written: zero-initialised, it takes no room in the image.
  static char zeros[65536];
  for (int64_t at = now; at < size; at += static_cast<int64_t>(sizeof zeros)) {
    if (!writeAt(at, zeros, static_cast<size_t>(std::min<int64_t>(sizeof zeros, size - at)))) return false;
  }
  return true;
}

bool RawFile::sync() { return FlushFileBuffers(asHandle(handle_)) != 0; }

// FlushFileBuffers waits for the flush: nothing is started ahead.
bool RawFile::startSync() { return false; }

void RawFile::startWriteBack() {}

void RawFile::startRangeWriteBack(int64_t, int64_t) {}

void RawFile::allowChildSync() {}

bool RawFile::finishStartedSync() { return true; }

bool RawFile::close() {
  if (!open_) return true;
  open_ = false;
  if (descriptor_ >= 0) return _close(descriptor_) == 0;  // closes the handle too
  return CloseHandle(asHandle(handle_)) != 0;
}

}  // namespace selfpatch::platform
