// The creator's choice of codec per stream, through createPatch and the real
// applier: compressible streams go out as LZMA2, or LZMA where they are small
// (stored with compressStreams off), an incompressible data stream stays
// stored, and every patch turns OLD into NEW.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>

#include "creator/create_patch.h"
#include "payload/byte_order.h"
#include "payload/format.h"
#include "support/payload11_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

// Words are appended whole until at least n bytes are there, then the tail is cut, so the size is
// exactly n. The generator's sequence is fixed by its seed, so a failing case can be repeated with
// the same bytes.
Bytes wordBytes(size_t n, uint32_t seed) {
  static const char* const kWords[] = {"north ", "south ", "east ", "west ", "\x48\x8b\x05 "};
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < n) {
    const char* word = kWords[random() % std::size(kWords)];
    bytes.insert(bytes.end(), word, word + std::char_traits<char>::length(word));
  }
  bytes.resize(n);
  return bytes;
}

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// NEW: OLD with every 2000th stretch of 300 bytes replaced by replacement's bytes.
Bytes changed(const Bytes& old, const Bytes& replacement) {
  Bytes out = old;
  // Stretches start at 1000, 3000, 5000 and so on. In 400000 bytes the last one covers 399000 to
  // 399300, which makes 200 stretches or 60000 bytes. The same offsets are read from replacement,
  // so it must be at least as long as old.
  for (size_t at = 1000; at + 300 <= out.size(); at += 2000) {
    std::copy(replacement.begin() + static_cast<ptrdiff_t>(at),
              replacement.begin() + static_cast<ptrdiff_t>(at + 300),
              out.begin() + static_cast<ptrdiff_t>(at));
  }
  return out;
}

TEST(CreatorStreams, CodecPerStreamAndTheResultApplies) {
  const Bytes old = wordBytes(400000, 1);
  struct Case {
    const char* name;
    Bytes newFile;
    bool compress;
    // In the random literals case only the replacing bytes are incompressible; the commands still
    // shrink, so the two streams of one patch are expected to get different codecs.
    uint8_t commandsCodec, dataCodec;
  } cases[] = {
      {"compressible", changed(old, wordBytes(400000, 2)), true, kCodecLzma, kCodecLzma},
      {"compressible, --stored", changed(old, wordBytes(400000, 2)), false, kCodecStored, kCodecStored},
      {"random literals", changed(old, randomBytes(400000, 3)), true, kCodecLzma, kCodecStored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("old"), old);
    writeFile(dir.file("new"), c.newFile);
    creator::CreateRequest request;
    request.oldPath = dir.file("old");
    request.newPath = dir.file("new");
    request.patchPath = dir.file("patch");
    request.stubPath = SELFPATCH_APPLY_PATH;
    request.compressStreams = c.compress;
    creator::CreateResult result;
    std::string error;
    ASSERT_TRUE(creator::createPatch(request, result, error)) << error;
    EXPECT_EQ(result.payload.commandStream.codec, c.commandsCodec);
    EXPECT_EQ(result.payload.dataStream.codec, c.dataCodec);

    const Bytes patch = readFile(request.patchPath);
    // The patch file is the stub followed by the payload, so the payload begins stubSize bytes in.
    // The stub in front is what lets the patch be run as a program below.
    const Bytes payload(patch.begin() + static_cast<ptrdiff_t>(result.stubSize), patch.end());
    const Payload11Parts parts = partsOf(payload);
    const uint8_t compact = result.payload.compactCommands ? kCompactCommands : 0;
    if (!c.compress) {
      EXPECT_EQ(compact, 0) << "--stored keeps the fixed-width encoding";
    }
    // One byte holds both choices: the data codec is shifted up by four bits, and the compact flag
    // is or-ed in with the commands codec.
    EXPECT_EQ(payload.at(parts.codecs), c.commandsCodec | compact | (c.dataCodec << 4));
    // Commands, data and digest lie back to back, so a stream's stored length is the gap between
    // two offsets.
    EXPECT_EQ(parts.data - parts.commands, result.payload.commandStream.storedLength);
    EXPECT_EQ(parts.digest - parts.data, result.payload.dataStream.storedLength);
    if (c.compress && c.dataCodec != kCodecStored) {
      EXPECT_LT(result.payload.dataStream.storedLength, result.payload.dataStream.decodedLength);
    }

    // The run rewrites its target in place, so it gets its own copy of OLD.
    writeFile(dir.file("target"), old);
    ProcessResult run = runProcess({request.patchPath, dir.file("target")});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(readFile(dir.file("target")) == c.newFile);
  }
}

}  // namespace
}  // namespace selfpatch::testing
