// Reading a patch file's payload: locating it through the trailer, its
// header, and its command stream decoded one command at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "payload/format.h"

namespace selfpatch::inspect {

struct Command {
  uint64_t at = 0;  // payload offset of the command byte
  uint8_t code = 0;
  VerifyRecord verify = {};   // CMD_VERIFY
  uint64_t source = 0;        // CMD_MOVE
  uint64_t destination = 0;   // CMD_MOVE
  uint64_t length = 0;        // CMD_MOVE
  uint64_t offset = 0;        // CMD_FILL, CMD_WRITE (absolute or relative, as stored)
  uint64_t count = 0;         // CMD_FILL, CMD_WRITE
  uint8_t value = 0;          // CMD_FILL
  uint64_t size = 0;          // CMD_RESIZE
  std::vector<uint8_t> data;  // CMD_WRITE's literal bytes
  uint64_t compactSize = 0;   // format 1.1's compact encoding: the bytes it takes there, data included
  uint64_t streamBytes = 0;   // CMD_SHIFT_MAP, CMD_CODE_ADD: the command's bytes in the command stream
  uint64_t ranges = 0;        // CMD_SHIFT_MAP
  uint64_t oldAddress = 0;    // CMD_CODE_ADD
  uint8_t form = 0;           // CMD_CODE_ADD: CodeForm

  bool isWrite() const { return isWriteCommand(code); }
  bool isRelative() const { return (code & kWriteRelative) != 0; }
  // Bytes the command takes in the payload, command byte included.
  uint64_t encodedSize() const;
  bool compact() const { return compactSize != 0; }
};

class PayloadFile {
 public:
  PayloadFile() = default;
  ~PayloadFile();
  PayloadFile(const PayloadFile&) = delete;
  PayloadFile& operator=(const PayloadFile&) = delete;

  // Opens the file and reads the trailer and the header. False, with the
  // reason in error, when there is no payload of this format there (the
  // header's version is not checked).
  bool open(const std::string& path, std::string& error);

  uint64_t fileSize() const { return fileSize_; }
  // Just past the trailer: the file's size, or where a signed Windows patch's
  // certificate table begins.
  uint64_t payloadEnd() const { return payloadEnd_; }
  uint64_t payloadLength() const { return payloadLength_; }
  uint64_t payloadBegin() const { return payloadEnd_ - payloadLength_; }  // file offset
  const PayloadHeader& header() const { return header_; }
  uint32_t version() const {
    return packVersion(header_.versionMajor, header_.versionMinor, header_.versionPatch);
  }

  // Decodes the next command. False, with the reason in error, when the
  // stream runs into the trailer or holds an undefined command byte. After
  // CMD_END it returns false with an empty error.
  bool next(Command& command, std::string& error);
  // Payload offset of the byte after the last command read.
  uint64_t position() const { return position_; }

 private:
  bool read(void* out, uint64_t n);
  bool readUint(unsigned width, uint64_t& value);

  std::FILE* file_ = nullptr;
  uint64_t fileSize_ = 0;
  uint64_t payloadEnd_ = 0;
  uint64_t payloadLength_ = 0;
  PayloadHeader header_ = {};
  uint64_t position_ = 0;  // payload offset of the next byte to read
  bool ended_ = false;
};

}  // namespace selfpatch::inspect
