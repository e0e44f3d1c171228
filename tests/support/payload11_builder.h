// Builds format 1.1 payloads byte by byte for tests, including damaged ones.
// Written apart from the creator's encoder on purpose: each checks the other.
#pragma once

#include <cstdint>
#include <vector>

#include "support/payload_builder.h"

namespace selfpatch::testing {

class Payload11Builder {
 public:
  // The files the payload updates and makes: their sizes and digests go
  // into the identity.
  Payload11Builder& from(const Bytes& oldFile);
  Payload11Builder& to(const Bytes& newFile);

  Payload11Builder& move(uint64_t source, uint64_t destination, uint64_t length);
  Payload11Builder& fill(uint64_t offset, uint64_t count, uint8_t value);
  Payload11Builder& resize(uint64_t size);
  // A CMD_WRITE or CMD_ADD with an explicit command byte: the field widths
  // follow from it; data goes to the data stream.
  Payload11Builder& write(uint8_t command, uint64_t offset, const Bytes& data);
  // The narrowest absolute or relative form.
  Payload11Builder& writeAbsolute(uint64_t offset, const Bytes& data);
  Payload11Builder& writeRelative(uint64_t offset, const Bytes& data);
  Payload11Builder& addAbsolute(uint64_t offset, const Bytes& data);
  Payload11Builder& addRelative(uint64_t offset, const Bytes& data);
  // CMD_SHIFT_MAP with ranges {start, length, shift}, coded here apart
  // from the creator's writer.
  struct Shift {
    uint64_t start, length;
    uint32_t shift;
  };
  Payload11Builder& shiftMap(uint8_t flags, const std::vector<Shift>& ranges);
  // CMD_CODE_ADD at an absolute offset, its first byte at OLD's address
  // oldAddressDelta past the last code add's (from 0), of the given form
  // (0 to 3; form 3 with a base baseDelta past that address).
  Payload11Builder& codeAdd(uint64_t offset, const Bytes& data, int64_t oldAddressDelta, uint8_t form = 0,
                            int64_t baseDelta = 0);
  // A varint of value (no check of its range).
  Payload11Builder& putVarint(uint64_t value);
  Payload11Builder& end() { return rawCommands({CMD_END}); }
  Payload11Builder& rawCommands(const Bytes& bytes);
  Payload11Builder& rawData(const Bytes& bytes);

  const Bytes& commands() const { return commands_; }
  const Bytes& data() const { return data_; }
  // The bytes of writes (and raw data) alone, and those of adds and code adds.
  const Bytes& literals() const { return literals_; }
  const Bytes& adds() const { return adds_; }

  // Header, identity, both streams stored, payload digest, trailer.
  Bytes build() const;
  // The same with each stream's codec, stored bytes and declared decoded
  // length given (the commands and data added above are not used).
  struct EncodedStream {
    uint8_t codec;
    Bytes stored;
    uint64_t decodedLength;
  };
  // adds given: with the add stream (kSplitAdds) after the command stream.
  Bytes buildWith(const EncodedStream& commands, const EncodedStream& data,
                  const EncodedStream* adds = nullptr) const;
  // Header, identity, the streams stored with the bytes of adds in the add
  // stream, payload digest, trailer.
  Bytes buildSplit() const;

 private:
  void putUint(uint64_t value, unsigned width);
  Bytes commands_;
  Bytes data_;
  Bytes literals_, adds_;
  uint64_t oldSize_ = 0, newSize_ = 0;
  Bytes oldDigest_ = Bytes(16), newDigest_ = Bytes(16);
};

// Payload offsets of the parts of a well-formed 1.1 payload: the identity
// and each of its fields, the streams, the payload digest and the trailer.
struct Payload11Parts {
  size_t identity, oldSize, oldDigest, newSize, newDigest, codecs, commandsStored, commandsDecoded,
      dataDecoded;
  size_t commands, data, digest, trailer, end;
};
Payload11Parts partsOf(const Bytes& payload);

// Recomputes the payload digest of payload (after a test changed its bytes).
void resealPayload11(Bytes& payload);

Bytes digestBytes(const Bytes& file);

}  // namespace selfpatch::testing
