/*
 * Reads a 1.1 payload through a file stream of its own, starting at the offset that the already
 * opened PayloadFile found. Opening parses the records, hashes the bytes before the stored digest,
 * then sets up the stream sources and a decoder over them; next turns each decoded command into
 * the Command struct that the other payload reader fills too. A digest mismatch does not make open
 * fail: both digests are kept for the caller to compare.
 */
#include "inspect/payload11_file.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "codec/stream_sources.h"
#include "platform/platform.h"

namespace selfpatch::inspect {

bool Payload11File::open(const std::string& path, const PayloadFile& payload, std::string& error) {
  using Origin = platform::FileStream::Origin;
  file_ = platform::FileStream::open(platform::decodeCodePage(platform::kAnsiCodePage, path), L"rb");
  const int64_t begin = static_cast<int64_t>(payload.payloadBegin());
  uint8_t front[kMaxPayload11Front];
  const size_t frontSize = static_cast<size_t>(payload11FrontSize(payload.payloadLength()));
  if (!file_ || !file_->seek(begin, Origin::kStart) || file_->read(front, frontSize) != frontSize ||
      !readPayload11Layout(front, frontSize, payload.payloadLength(), layout_)) {
    error = "the payload's 1.1 records are missing or invalid (header fields, identity or sizes)";
    return false;
  }
  std::vector<uint8_t> piece(size_t{1} << 20);
  Digest128Hash hash;
  file_->seek(begin, Origin::kStart);
  // Hashes in pieces of at most 1 MiB, so memory use does not grow with the payload: 2.5 MiB takes
  // two full pieces and a half one.
  for (uint64_t remaining = layout_.digestOffset; remaining > 0;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, piece.size()));
    if (file_->read(piece.data(), want) != want) {
      error = "cannot read " + path;
      return false;
    }
    hash.update(piece.data(), want);
    remaining -= want;
  }
  computed_ = hash.finish();
  // The loop stopped exactly at digestOffset, so the stored digest is read from here without a
  // seek.
  file_->read(stored_.data(), stored_.size());
  if (!codec::openPayloadSources(layout_, *file_, begin, sources_).ok()) {
    error = "a stream's codec, lengths or dictionary are not valid";
    return false;
  }
  // Created last, so that after a failed first open next finds no decoder and returns false. It
  // reads from sources_, which must live as long as it does.
  decoder_ = std::make_unique<CommandDecoder>(*sources_.commands, layout_.commands.decodedLength,
                                              *sources_.data, layout_.compact, layout_.dataInline,
                                              sources_.adds.get());
  return true;
}

bool Payload11File::next(Command& command, std::string& error) {
  error.clear();
  if (ended_ || !decoder_) return false;
  Command11 c;
  Outcome decoded = decoder_->next(c);
  command = Command{};
  // Set before the outcome is looked at, since the error texts below name this offset.
  command.at = decoder_->commandOffset();
  command.code = c.code;
  switch (decoded.code()) {
    case Outcome::kDone:
      // The end command is returned as a command once, with only at and code set; the call after
      // it returns false.
      if (c.kind == Command11::Kind::kEnd) {
        ended_ = true;
        return true;
      }
      break;
    case Outcome::kUnknownCommand: {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", c.code);
      error = std::string("undefined command byte ") + hex + " at command stream offset " +
              std::to_string(command.at);
      return false;
    }
    case Outcome::kOutOfMemory:
      error = "out of memory";
      return false;
    default:  // kPatchDamaged
      error = std::string(decoder_->error()) + " (command stream offset " + std::to_string(command.at) + ")";
      return false;
  }
  command.source = c.source;
  command.destination = c.destination;
  command.length = c.length;
  command.offset = c.offset;
  command.count = c.count;
  command.value = c.value;
  command.size = c.size;
  if (c.data) command.data.assign(c.data, c.data + c.count);
  // A nonzero size is what makes compact() true. A command from offset 100 to 112 takes 12.
  if (layout_.compact) command.compactSize = decoder_->commandEnd() - command.at;
  if (c.kind == Command11::Kind::kShiftMap || c.kind == Command11::Kind::kCodeAdd) {
    command.streamBytes = decoder_->commandEnd() - command.at;
    command.ranges = c.prediction.map->size();
    command.oldAddress = c.prediction.oldAddress;
    command.form = static_cast<uint8_t>(c.prediction.form);
  }
  return true;
}

}  // namespace selfpatch::inspect
