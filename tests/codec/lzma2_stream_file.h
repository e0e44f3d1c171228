// Test helper: a stored stream written into a file between other bytes, and a
// decoding source (LZMA2 or LZ4) opened on it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/lz4_source.h"
#include "codec/lzma2_source.h"
#include "platform/file_stream.h"
#include "platform/posix_text.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {

class Lzma2StreamFile {
 public:
  // Writes 37 bytes of 0xEE, stored, then 11 bytes of 0xEE (bytes a decoder
  // must not read), and opens the file.
  explicit Lzma2StreamFile(const std::vector<uint8_t>& stored) : storedLength_(stored.size()) {
    Bytes bytes(kBefore, 0xEE);
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    bytes.insert(bytes.end(), 11, 0xEE);
    std::string path = dir_.file("payload");
    writeFile(path, bytes);
    file_ = platform::FileStream::open(platform::decodeLocale(path), L"rb");
  }

  // Source: codec::Lzma2Source or codec::Lz4Source.
  template <typename Source>
  Outcome open(Source& source, uint64_t decodedLength) {
    return open(source, storedLength_, decodedLength);
  }
  template <typename Source>
  Outcome open(Source& source, uint64_t storedLength, uint64_t decodedLength) {
    return source.attach(*file_, kBefore, storedLength, decodedLength);
  }
  // A kCodecLzma stream (codec::Lzma2Source decodes both).
  Outcome openLzma(codec::Lzma2Source& source, uint64_t decodedLength) {
    return source.attach(*file_, kBefore, storedLength_, decodedLength, kCodecLzma);
  }

 private:
  static constexpr int64_t kBefore = 37;
  TempDir dir_;
  uint64_t storedLength_;
  std::unique_ptr<platform::FileStream> file_;
};

}  // namespace selfpatch::testing
