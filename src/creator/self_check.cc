#include "creator/self_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "creator/byte_compare.h"
#include "payload/patcher.h"
#include "platform/platform.h"

namespace selfpatch::creator {

namespace {

std::wstring widePath(const std::string& path) {
  return platform::decodeCodePage(platform::kAnsiCodePage, path);
}

bool writeAll(int fd, const uint8_t* data, uint64_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, data, std::min<uint64_t>(n, uint64_t{1} << 30));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    n -= static_cast<uint64_t>(done);
  }
  return true;
}

// Whether the file at path holds exactly expected. error tells why not.
bool sameContents(const std::string& path, std::span<const uint8_t> expected, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read the checked copy " + path + ": " + std::strerror(errno);
    return false;
  }
  constexpr size_t kChunk = size_t{1} << 20;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kChunk]);
  uint64_t offset = 0;
  bool same = true;
  for (;;) {
    ssize_t got = ::read(fd, buffer.get(), kChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "cannot read the checked copy " + path + ": " + std::strerror(errno);
      same = false;
      break;
    }
    if (got == 0) break;
    uint64_t n = static_cast<uint64_t>(got);
    uint64_t comparable = offset < expected.size() ? std::min(n, expected.size() - offset) : 0;
    uint64_t agree = commonPrefix(buffer.get(), expected.data() + offset, comparable);
    if (agree < n) {
      error =
          "the patch does not reproduce NEW: the result differs at offset " + std::to_string(offset + agree);
      same = false;
      break;
    }
    offset += n;
  }
  if (same && offset != expected.size()) {
    error = "the patch does not reproduce NEW: the result is " + std::to_string(offset) +
            " bytes long, NEW " + std::to_string(expected.size());
    same = false;
  }
  close(fd);
  return same;
}

}  // namespace

bool selfCheck(std::span<const uint8_t> oldData, std::span<const uint8_t> newData,
               const std::string& payloadPath, const std::string& copyPath, std::string& error) {
  int fd = ::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + copyPath + ": " + std::strerror(errno);
    return false;
  }
  bool written = writeAll(fd, oldData.data(), oldData.size());
  int savedErrno = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    savedErrno = errno;
  }
  bool ok = false;
  if (!written) {
    error = "cannot write " + copyPath + ": " + std::strerror(savedErrno);
  } else {
    Patcher patcher;
    patcher.setTargetPath(widePath(copyPath));
    patcher.setPayloadPath(widePath(payloadPath));
    if (!patcher.apply()) {
      error = "the patch failed to apply to a copy of OLD";
    } else {
      ok = sameContents(copyPath, newData, error);
    }
  }
  ::unlink(copyPath.c_str());
  return ok;
}

}  // namespace selfpatch::creator
