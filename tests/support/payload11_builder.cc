/*
 * Appends each command's bytes to one stream as the calls arrive and frames the result into a
 * payload only on request. The bytes that writes and adds carry are kept twice: in data_ in call
 * order, and in literals_ or adds_ by kind, so one series of calls can be built with a single data
 * stream or with the adds apart. Both builds end in buildWith, which is const, so a builder can be
 * built repeatedly or extended afterwards. To damage a finished payload, find a field with
 * partsOf, change it, then call resealPayload11 so that the digest matches again.
 */
#include "support/payload11_builder.h"

#include <stdexcept>

#include "payload/digest128.h"

namespace selfpatch::testing {

namespace {

void append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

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

// Adds bytes that no command accounts for. They join literals_ as well as data_, so both build and
// buildSplit carry them.
Payload11Builder& Payload11Builder::rawData(const Bytes& bytes) {
  append(data_, bytes);
  append(literals_, bytes);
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

// The length field holds the size less one, so data needs at least one byte: 256 bytes are stored
// as 255. The offset goes in as given, relative or not.
Payload11Builder& Payload11Builder::write(uint8_t command, uint64_t offset, const Bytes& data) {
  commands_.push_back(command);
  putUint(offset, writeOffsetWidth(command));
  putUint(data.size() - 1, writeLengthWidth(command));
  append(data_, data);
  append(isWriteCommand(command) ? literals_ : adds_, data);
  return *this;
}

// Low seven bits first, with the top bit set on all but the last byte: 300 becomes 0xAC 0x02.
Payload11Builder& Payload11Builder::putVarint(uint64_t value) {
  for (; value >= 0x80; value >>= 7) commands_.push_back(static_cast<uint8_t>(value | 0x80));
  commands_.push_back(static_cast<uint8_t>(value));
  return *this;
}

// Each start is coded as its distance from the previous range's end, so ranges must be ascending
// and disjoint or the subtraction wraps.
Payload11Builder& Payload11Builder::shiftMap(uint8_t flags, const std::vector<Shift>& ranges) {
  commands_.push_back(CMD_SHIFT_MAP);
  commands_.push_back(flags);
  putVarint(ranges.size());
  uint64_t end = 0;
  int64_t shift = 0;
  for (const Shift& r : ranges) {
    // The difference is taken modulo 2^32 and read as signed, which keeps it short: going from
    // shift 0 to 0xFFFFFFF0 gives -16, coded as 31.
    const int32_t delta = static_cast<int32_t>(r.shift - static_cast<uint32_t>(shift));
    putVarint(r.start - end).putVarint(r.length);
    // Widened to 64 bits before negating, since the lowest int32_t has no positive counterpart.
    putVarint(delta >= 0 ? uint64_t(delta) * 2 : uint64_t(-int64_t{delta}) * 2 - 1);
    end = r.start + r.length;
    shift = r.shift;
  }
  return *this;
}

Payload11Builder& Payload11Builder::codeAdd(uint64_t offset, const Bytes& data, int64_t oldAddressDelta,
                                            uint8_t form, int64_t baseDelta) {
  auto zigzag = [](int64_t v) { return v >= 0 ? uint64_t(v) * 2 : uint64_t(-v) * 2 - 1; };
  uint8_t command = static_cast<uint8_t>(CMD_CODE_ADD | (narrowestWriteCommand(false, offset, data.size()) & 0x0F));
  commands_.push_back(command);
  putUint(offset, writeOffsetWidth(command));
  putUint(data.size() - 1, writeLengthWidth(command));
  // The form takes the low two bits, below the zigzag value: a delta of -3 zigzags to 5, and with
  // form 1 gives 5 * 4 + 1 = 21.
  putVarint(zigzag(oldAddressDelta) * 4 + form);
  if (form == 3) putVarint(zigzag(baseDelta));
  append(data_, data);
  append(adds_, data);
  return *this;
}

Payload11Builder& Payload11Builder::writeAbsolute(uint64_t offset, const Bytes& data) {
  return write(narrowestWriteCommand(false, offset, data.size()), offset, data);
}

Payload11Builder& Payload11Builder::writeRelative(uint64_t offset, const Bytes& data) {
  return write(narrowestWriteCommand(true, offset, data.size()), offset, data);
}

Payload11Builder& Payload11Builder::addAbsolute(uint64_t offset, const Bytes& data) {
  // The low four bits of a write command select its field widths; an add reuses them under its own
  // high bits.
  uint8_t form = narrowestWriteCommand(false, offset, data.size()) & 0x0F;
  return write(static_cast<uint8_t>(CMD_ADD | form), offset, data);
}

Payload11Builder& Payload11Builder::addRelative(uint64_t offset, const Bytes& data) {
  uint8_t form = narrowestWriteCommand(true, offset, data.size()) & 0x0F;
  return write(static_cast<uint8_t>(CMD_ADD | form), offset, data);
}

namespace {

// LEB128, seven bits a byte, lowest first.
Bytes varint(uint64_t value) {
  Bytes out;
  // Runs at least once, so that zero still takes one byte.
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    out.push_back(static_cast<uint8_t>(b | (value ? 0x80 : 0)));
  } while (value);
  return out;
}

// The varint at payload[at]; at moves past it.
uint64_t loadVarint(const Bytes& payload, size_t& at) {
  uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    // The checked at() throws std::out_of_range if the payload ends inside a varint.
    uint8_t b = payload.at(at++);
    value |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) return value;
  }
}

}  // namespace

Bytes Payload11Builder::build() const {
  return buildWith({0, commands_, commands_.size()}, {0, data_, data_.size()});
}

Bytes Payload11Builder::buildSplit() const {
  const EncodedStream adds{0, adds_, adds_.size()};
  return buildWith({0, commands_, commands_.size()}, {0, literals_, literals_.size()}, &adds);
}

// Declared decoded lengths are written as given, without comparing them to the stored bytes, so a
// test can make them disagree.
Bytes Payload11Builder::buildWith(const EncodedStream& commands, const EncodedStream& data,
                                  const EncodedStream* adds) const {
  // Identity: tag, digest algorithm, OLD, NEW, both codecs (the data's with
  // bit 3 for an add stream), the command stream's two lengths, the data
  // stream's decoded length; the add stream's codec and lengths.
  Bytes identity = {0xB1, 1};
  append(identity, varint(oldSize_));
  append(identity, oldDigest_);
  append(identity, varint(newSize_));
  append(identity, newDigest_);
  // Commands' codec in the low half, data's in the high half: codecs 1 and 2 with an add stream
  // give 0xA1.
  identity.push_back(static_cast<uint8_t>(commands.codec | ((data.codec | (adds ? 8 : 0)) << 4)));
  append(identity, varint(commands.stored.size()));
  append(identity, varint(commands.decodedLength));
  append(identity, varint(data.decodedLength));
  const Bytes none;
  const Bytes& addsStored = adds ? adds->stored : none;
  if (adds) {
    identity.push_back(adds->codec);
    append(identity, varint(adds->stored.size()));
    append(identity, varint(adds->decodedLength));
  }
  // 16 bytes of header, 16 of digest and 8 of trailer surround the identity and streams. The
  // header records this total less 8, the trailer all of it.
  const uint64_t length =
      16 + identity.size() + commands.stored.size() + addsStored.size() + data.stored.size() + 16 + 8;
  Bytes out;
  append(out, littleEndian(0x00535033, 4));
  append(out, {1, 1, 0, 0});
  append(out, littleEndian(length - 8, 8));
  append(out, identity);
  append(out, commands.stored);
  append(out, addsStored);
  append(out, data.stored);
  append(out, Bytes(16));  // the payload digest, below
  append(out, littleEndian(length, 8));
  // Must follow the trailer, because the digest's place is counted back from the payload's end.
  resealPayload11(out);
  return out;
}

// Expects a payload without an add stream: the codec byte is not examined, and the commands are
// taken to start right after the data's decoded length.
Payload11Parts partsOf(const Bytes& payload) {
  Payload11Parts parts;
  parts.end = payload.size();
  parts.identity = 16;
  // Skips the tag and digest algorithm bytes.
  size_t at = parts.identity + 2;
  parts.oldSize = at;
  loadVarint(payload, at);
  parts.oldDigest = at;
  at += 16;
  parts.newSize = at;
  loadVarint(payload, at);
  parts.newDigest = at;
  at += 16;
  parts.codecs = at++;
  parts.commandsStored = at;
  uint64_t commandsStored = loadVarint(payload, at);
  parts.commandsDecoded = at;
  loadVarint(payload, at);
  parts.dataDecoded = at;
  loadVarint(payload, at);
  parts.commands = at;
  parts.data = parts.commands + commandsStored;
  parts.trailer = payload.size() - 8;
  parts.digest = parts.trailer - 16;
  // Equality passes, as an empty data stream puts both offsets at the same place.
  if (parts.data > parts.digest) throw std::runtime_error("not a well-formed 1.1 payload");
  return parts;
}

void resealPayload11(Bytes& payload) {
  // Leaves out the digest itself (16 bytes) and the trailer (8), so changing only the trailer
  // needs no reseal. The payload must have at least 24 bytes.
  size_t covered = payload.size() - 24;
  Bytes digest = digestBytes(Bytes(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(covered)));
  std::copy(digest.begin(), digest.end(), payload.begin() + static_cast<ptrdiff_t>(covered));
}

}  // namespace selfpatch::testing
