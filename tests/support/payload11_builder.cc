#include "support/payload11_builder.h"

#include <stdexcept>

#include "payload/digest128.h"

namespace selfpatch::testing {

namespace {

void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

uint64_t loadField(const Bytes& payload, size_t at) {
  uint64_t value = 0;
  for (size_t i = 8; i-- > 0;) value = (value << 8) | payload.at(at + i);
  return value;
}

}  // namespace

Bytes digestBytes(const Bytes& file) {
  Digest128 digest = digest128(file.data(), file.size());
  return Bytes(digest.begin(), digest.end());
}

Payload11Builder& Payload11Builder::from(const Bytes& oldFile) {
  oldSize_ = oldFile.size();
  oldDigest_ = digestBytes(oldFile);
  return *this;
}

Payload11Builder& Payload11Builder::to(const Bytes& newFile) {
  newSize_ = newFile.size();
  newDigest_ = digestBytes(newFile);
  return *this;
}

void Payload11Builder::putUint(uint64_t value, unsigned width) {
  append(commands_, littleEndian(value, width));
}

Payload11Builder& Payload11Builder::rawCommands(const Bytes& bytes) {
  append(commands_, bytes);
  return *this;
}

Payload11Builder& Payload11Builder::rawData(const Bytes& bytes) {
  append(data_, bytes);
  return *this;
}

Payload11Builder& Payload11Builder::move(uint64_t source, uint64_t destination, uint64_t length) {
  commands_.push_back(CMD_MOVE);
  putUint(source, 8);
  putUint(destination, 8);
  putUint(length, 8);
  return *this;
}

Payload11Builder& Payload11Builder::fill(uint64_t offset, uint64_t count, uint8_t value) {
  commands_.push_back(CMD_FILL);
  putUint(offset, 8);
  putUint(count, 8);
  commands_.push_back(value);
  return *this;
}

Payload11Builder& Payload11Builder::resize(uint64_t size) {
  commands_.push_back(CMD_RESIZE);
  putUint(size, 8);
  return *this;
}

Payload11Builder& Payload11Builder::write(uint8_t command, uint64_t offset, const Bytes& data) {
  commands_.push_back(command);
  putUint(offset, writeOffsetWidth(command));
  putUint(data.size() - 1, writeLengthWidth(command));
  return rawData(data);
}

Payload11Builder& Payload11Builder::writeAbsolute(uint64_t offset, const Bytes& data) {
  return write(narrowestWriteCommand(false, offset, data.size()), offset, data);
}

Payload11Builder& Payload11Builder::writeRelative(uint64_t offset, const Bytes& data) {
  return write(narrowestWriteCommand(true, offset, data.size()), offset, data);
}

Payload11Builder& Payload11Builder::addAbsolute(uint64_t offset, const Bytes& data) {
  uint8_t form = narrowestWriteCommand(false, offset, data.size()) & 0x0F;
  return write(static_cast<uint8_t>(CMD_ADD | form), offset, data);
}

Payload11Builder& Payload11Builder::addRelative(uint64_t offset, const Bytes& data) {
  uint8_t form = narrowestWriteCommand(true, offset, data.size()) & 0x0F;
  return write(static_cast<uint8_t>(CMD_ADD | form), offset, data);
}

Bytes Payload11Builder::build() const {
  const uint64_t length = 16 + 104 + commands_.size() + data_.size() + 16 + 8;
  Bytes out;
  append(out, littleEndian(0x00535033, 4));
  append(out, {1, 1, 0, 0});
  append(out, littleEndian(length - 8, 8));
  // Identity: tag, digest algorithm, reserved, its size.
  append(out, {0xB1, 1, 0, 0});
  append(out, littleEndian(104, 4));
  append(out, littleEndian(oldSize_, 8));
  append(out, oldDigest_);
  append(out, littleEndian(newSize_, 8));
  append(out, newDigest_);
  for (const Bytes* stream : {&commands_, &data_}) {
    append(out, {0, 0, 0, 0, 0, 0, 0, 0});  // stored, reserved
    append(out, littleEndian(stream->size(), 8));
    append(out, littleEndian(stream->size(), 8));
  }
  append(out, commands_);
  append(out, data_);
  append(out, Bytes(16));  // the payload digest, below
  append(out, littleEndian(length, 8));
  resealPayload11(out);
  return out;
}

Payload11Parts partsOf(const Bytes& payload) {
  Payload11Parts parts;
  parts.end = payload.size();
  parts.identity = 16;
  parts.commands = 16 + 104;
  parts.data = parts.commands + loadField(payload, 16 + 56 + 8);
  parts.trailer = payload.size() - 8;
  parts.digest = parts.trailer - 16;
  if (parts.data > parts.digest) throw std::runtime_error("not a well-formed 1.1 payload");
  return parts;
}

void resealPayload11(Bytes& payload) {
  size_t covered = payload.size() - 24;
  Bytes digest = digestBytes(Bytes(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(covered)));
  std::copy(digest.begin(), digest.end(), payload.begin() + static_cast<ptrdiff_t>(covered));
}

}  // namespace selfpatch::testing
