/*
 * Locates a payload from the back of the file: its end, then the trailer with the length, then the
 * header at the start that follows from the two. After a successful open, next walks the command
 * stream forward one command at a time. position_ counts bytes from the payload's start, not the
 * file's, and moves together with the FILE's own position, so nothing else may seek file_ between
 * calls.
 */
#include "inspect/payload_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "payload/payload_end.h"
#include "platform/posix_text.h"

namespace selfpatch::inspect {

// Compact commands carry their measured size; for the others it follows from the command byte. A
// write with a 4-byte offset, a 1-byte length and 10 literal bytes would take 1 + 4 + 1 + 10 = 16.
uint64_t Command::encodedSize() const {
  if (compact()) return compactSize;
  switch (code) {
    case CMD_END:
      return 1;
    case CMD_VERIFY:
      return 1 + kVerifyBodySize;
    case CMD_MOVE:
      return 1 + kMoveBodySize;
    case CMD_FILL:
      return 1 + kFillBodySize;
    case CMD_RESIZE:
      return 1 + kResizeBodySize;
    case CMD_SHIFT_MAP:
      return streamBytes;
    default:
      // streamBytes covers the command stream only, so the count data bytes come on top.
      if (isCodeAddCommand(code)) return streamBytes + count;
      return 1 + writeOffsetWidth(code) + writeLengthWidth(code) + count;
  }
}

PayloadFile::~PayloadFile() {
  // The file is null when open was never called or could not open it, and fclose must not get a
  // null pointer.
  if (file_) std::fclose(file_);
}

bool PayloadFile::open(const std::string& path, std::string& error) {
  file_ = std::fopen(path.c_str(), "rb");
  // setvbuf has to come before any other operation on the stream.
  if (file_) std::setvbuf(file_, nullptr, _IOFBF, size_t{1} << 20);
  struct stat info;
  if (!file_ || fstat(fileno(file_), &info) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // st_size is a dependable byte count only for a regular file, and everything below is computed
  // from it.
  if (!S_ISREG(info.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  fileSize_ = static_cast<uint64_t>(info.st_size);
  if (fileSize_ < kMinPayloadLength) {
    error = path + " is too short to hold a payload (" + std::to_string(fileSize_) + " bytes)";
    return false;
  }
  // The file's size stands when the second stream can't be opened.
  payloadEnd_ = fileSize_;
  if (auto stream = platform::FileStream::open(platform::decodeLocale(path), L"rb")) {
    payloadEnd_ = static_cast<uint64_t>(findPayloadEnd(*stream));
  }
  uint8_t trailer[kTrailerSize];
  if (fseeko(file_, static_cast<off_t>(payloadEnd_ - kTrailerSize), SEEK_SET) != 0 ||
      std::fread(trailer, 1, sizeof trailer, file_) != sizeof trailer) {
    error = "cannot read " + path;
    return false;
  }
  payloadLength_ = 0;
  // Little-endian, built from the highest byte down: bytes 34 12 followed by zeros give 0x1234.
  for (unsigned i = kTrailerSize; i-- > 0;) payloadLength_ = (payloadLength_ << 8) | trailer[i];
  // The upper bound keeps payloadBegin(), a subtraction of unsigned values, from wrapping around.
  if (payloadLength_ < kMinPayloadLength || payloadLength_ > payloadEnd_) {
    error = path + " holds no payload: its trailer gives a payload length of " +
            std::to_string(payloadLength_) + " bytes in a file of " + std::to_string(fileSize_);
    return false;
  }
  uint8_t header[kHeaderSize];
  if (fseeko(file_, static_cast<off_t>(payloadBegin()), SEEK_SET) != 0 ||
      std::fread(header, 1, sizeof header, file_) != sizeof header) {
    error = "cannot read " + path;
    return false;
  }
  std::memcpy(&header_, header, sizeof header);
  // The multi-byte fields are put together from their little-endian bytes, so they come out right
  // whatever the host's byte order. The cast on header[3] keeps its shift out of int's sign bit.
  header_.magic =
      static_cast<uint32_t>(header[0] | header[1] << 8 | header[2] << 16 | uint32_t{header[3]} << 24);
  header_.trailerOffset = 0;
  for (unsigned i = 16; i-- > 8;) header_.trailerOffset = (header_.trailerOffset << 8) | header[i];
  if (header_.magic != kPayloadMagic) {
    error = path + " holds no payload: wrong magic at file offset " + std::to_string(payloadBegin());
    return false;
  }
  // Reading the header left the file at the first command, so both positions agree from here on.
  position_ = kHeaderSize;
  return true;
}

// Reads all n bytes or reports false. The limit is compared by subtraction because position_ + n
// could overflow for a huge n; position_ advances only after a full read.
bool PayloadFile::read(void* out, uint64_t n) {
  // The command stream ends where the trailer begins.
  if (n > payloadLength_ - kTrailerSize - position_) return false;
  if (std::fread(out, 1, n, file_) != n) return false;
  position_ += n;
  return true;
}

// Reads a little-endian number of width bytes, at most 8; value is left alone when the read fails.
bool PayloadFile::readUint(unsigned width, uint64_t& value) {
  uint8_t bytes[8];
  if (!read(bytes, width)) return false;
  value = 0;
  for (unsigned i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return true;
}

bool PayloadFile::next(Command& command, std::string& error) {
  error.clear();
  if (ended_) return false;
  command = Command{};
  command.at = position_;
  // Returns false itself, so that each branch can set the error and leave in one statement.
  auto truncated = [&] {
    error = "the command stream runs into the trailer in the command at payload offset " +
            std::to_string(command.at);
    return false;
  };
  if (!read(&command.code, 1)) {
    error = "the command stream reaches the trailer without CMD_END";
    return false;
  }
  uint8_t c = command.code;
  if (c == CMD_END) {
    ended_ = true;
  } else if (c == CMD_VERIFY) {
    uint8_t body[kVerifyBodySize];
    if (!read(body, sizeof body)) return truncated();
    // The body holds the offset in bytes 0 to 7, the length in 8 to 15 and the digest from 16.
    // Both numbers start at zero because command was reset above.
    for (unsigned i = 8; i-- > 0;) command.verify.offset = (command.verify.offset << 8) | body[i];
    for (unsigned i = 16; i-- > 8;) command.verify.length = (command.verify.length << 8) | body[i];
    std::memcpy(command.verify.digest, body + 16, kDigestSize);
  } else if (c == CMD_MOVE) {
    // The order of the calls is the order of the fields in the stream.
    if (!readUint(8, command.source) || !readUint(8, command.destination) || !readUint(8, command.length)) {
      return truncated();
    }
  } else if (c == CMD_FILL) {
    if (!readUint(8, command.offset) || !readUint(8, command.count) || !read(&command.value, 1))
      return truncated();
  } else if (c == CMD_RESIZE) {
    if (!readUint(8, command.size)) return truncated();
  } else if (isWriteCommand(c)) {
    uint64_t stored = 0;
    if (!readUint(writeOffsetWidth(c), command.offset) || !readUint(writeLengthWidth(c), stored))
      return truncated();
    // The stream stores the length less one: a 1-byte field covers 1 to 256 bytes, and a stored 0
    // means one byte.
    command.count = stored + 1;
    command.data.resize(command.count);
    if (!read(command.data.data(), command.count)) return truncated();
  } else {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", c);
    error = std::string("undefined command byte ") + hex + " at payload offset " + std::to_string(command.at);
    return false;
  }
  return true;
}

}  // namespace selfpatch::inspect
