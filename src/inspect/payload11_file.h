// Reading a format 1.1 payload for `selfpatch inspect`: its records, whether
// its bytes match its digest, and its commands, decoded by the applier's own
// command decoder.
#pragma once

#include <memory>
#include <string>

#include "codec/stream_sources.h"
#include "engine/command_decoder.h"
#include "inspect/payload_file.h"
#include "payload/identity.h"
#include "platform/file_stream.h"

namespace selfpatch::inspect {

class Payload11File {
 public:
  // Reads the records of the 1.1 payload that payload (opened) located in
  // the file at path, and hashes the payload. False, with the reason in
  // error, when the records are missing or invalid.
  bool open(const std::string& path, const PayloadFile& payload, std::string& error);

  const Payload11Layout& layout() const { return layout_; }
  const Digest128& storedDigest() const { return stored_; }
  const Digest128& computedDigest() const { return computed_; }

  // Decodes the next command (at: its offset in the decoded command
  // stream). After CMD_END it returns false with an empty error; false with
  // the reason in error when the streams are damaged or hold an undefined
  // command.
  bool next(Command& command, std::string& error);

 private:
  std::unique_ptr<platform::FileStream> file_;
  Payload11Layout layout_;
  Digest128 stored_{}, computed_{};
  codec::PayloadSources sources_;
  std::unique_ptr<CommandDecoder> decoder_;
  bool ended_ = false;
};

}  // namespace selfpatch::inspect
