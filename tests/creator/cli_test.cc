// The `selfpatch` command line: usage errors, refusing to overwrite, --force,
// --stub, and what inspect shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "inspect/json_text.h"
#include "support/payload11_builder.h"
#include "support/payload_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace selfpatch::creator::testing {
namespace {

using selfpatch::testing::Bytes;
using selfpatch::testing::fileExists;
using selfpatch::testing::patternBytes;
using selfpatch::testing::readFile;
using selfpatch::testing::runProcess;
using selfpatch::testing::TempDir;
using selfpatch::testing::writeFile;

// Runs the built command-line tool as a child process and judges it by exit status, standard
// output, standard error and the files it leaves behind. Each test gets a fresh temporary
// directory holding an OLD and a NEW file that differ by one insertion and one changed byte, so
// the expected commands are known in advance. Most tests create a patch there, then inspect it, or
// run it on a copy of OLD and compare the result with NEW. Status 2 stands for wrong arguments and
// 1 for work that failed. The JSON string escaping is tested by a direct call, without a process.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldData = patternBytes(20000, 1);
    newData = oldData;
    newData.insert(newData.begin() + 5000, 300, 0x41);
    // This offset counts in NEW, after the insertion, so it is byte 14700 of OLD, inside the block
    // that shifts by 300. The inspect tests still expect one move of 15000 bytes (5000 to 20000 in
    // OLD), so the changed byte must not split the move.
    newData[15000] ^= 0xFF;
    writeFile(oldPath, oldData);
    writeFile(newPath, newData);
  }

  // Takes the arguments without the program name, by value, because the tool's path is put in
  // front of the copy before it runs.
  selfpatch::testing::ProcessResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), SELFPATCH_TOOL_PATH);
    return runProcess(args);
  }

  // Names in the directory besides OLD and NEW: no temporary file stays behind.
  std::vector<std::string> others() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      if (name != "old" && name != "new") names.push_back(name);
    }
    // Directory iteration has no defined order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order of declaration.
  TempDir dir;
  std::string oldPath = dir.file("old");
  std::string newPath = dir.file("new");
  // SetUp only names this path and creates nothing there, so a test that finds it knows the tool
  // or the test itself wrote it.
  std::string patch = dir.file("patch");
  Bytes oldData, newData;
};

TEST_F(CliTest, UsageErrorsExitWithTwo) {
  // The patch named in the inspect cases does not exist, yet status 2 is expected and not the 1 of
  // a missing file: arguments are judged before any file is opened.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"create", oldPath, newPath},
      {"create", oldPath, "-o", patch},
      {"create", oldPath, newPath, dir.file("third"), "-o", patch},
      {"create", oldPath, newPath, "-o"},
      {"create", oldPath, newPath, "-o", patch, "--fast"},
      {"inspect"},
      {"inspect", patch, patch},
      {"inspect", patch, "--verbose"},
  };
  for (const auto& args : cases) {
    auto result = tool(args);
    // The first case has no arguments at all, so args[0] may be read only after this check.
    std::string line = args.empty() ? "" : args[0];
    EXPECT_EQ(result.status, 2) << line << " " << args.size();
    // rfind with position 0 can match only at the very start, so this is a prefix test; the tests
    // below use the same idiom.
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(others(), std::vector<std::string>{});
}

TEST_F(CliTest, HelpAndVersion) {
  auto help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("selfpatch create OLD NEW -o PATCH"), std::string::npos);
  EXPECT_EQ(tool({"create", "--help"}).out, help.out);
  auto version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("selfpatch 1.0.0", 0), 0u);
}

TEST_F(CliTest, FailuresExitWithOneAndWriteNothing) {
  // In order: OLD missing, NEW a directory, the stub missing, an output directory that does not
  // exist, then inspect on a missing file and on a file that holds no payload. The arguments are
  // well formed in each, so the status is 1 and not 2.
  const std::vector<std::vector<std::string>> cases = {
      {"create", dir.file("missing"), newPath, "-o", patch},
      {"create", oldPath, dir.path(), "-o", patch},
      {"create", oldPath, newPath, "-o", patch, "--stub", dir.file("missing")},
      {"create", oldPath, newPath, "-o", dir.file("no/such/dir/patch")},
      {"inspect", dir.file("missing")},
      {"inspect", oldPath},
  };
  for (const auto& args : cases) {
    auto result = tool(args);
    EXPECT_EQ(result.status, 1) << args[1] << " " << args[2];
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << result.err;
    // Checked after each case, so a leftover is pinned to the call that made it.
    EXPECT_EQ(others(), std::vector<std::string>{});
  }
}

TEST_F(CliTest, RefusesToOverwriteWithoutForce) {
  // Three known bytes stand in for an existing patch: unchanged they prove the refusal, and a
  // longer file later proves that --force replaced them.
  writeFile(patch, {1, 2, 3});
  auto refused = tool({"create", oldPath, newPath, "-o", patch});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_EQ(readFile(patch), (Bytes{1, 2, 3}));

  auto forced = tool({"create", oldPath, newPath, "-o", patch, "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_GT(readFile(patch).size(), 3u);
  // Exactly one new name: replacing the file must not leave a temporary one beside it.
  EXPECT_EQ(others(), std::vector<std::string>{"patch"});

  // Not even --force writes over an input.
  auto onInput = tool({"create", oldPath, newPath, "-o", oldPath, "--force"});
  EXPECT_EQ(onInput.status, 1);
  EXPECT_EQ(readFile(oldPath), oldData);

  // Nor over what is not a regular file: a rename would put the patch in the
  // place of a pipe or a device.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto onFifo = tool({"create", oldPath, newPath, "-o", fifo, "--force"});
  EXPECT_EQ(onFifo.status, 1);
  EXPECT_EQ(onFifo.err.rfind("ERROR: ", 0), 0u) << onFifo.err;
  struct stat info;
  // lstat looks at the path itself and follows no link, so the check proves that the pipe is still
  // what stands under this name.
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(CliTest, StubGoesInFrontOfThePayload) {
  const std::string stub = dir.file("stub");
  writeFile(stub, readFile(SELFPATCH_APPLY_PATH));
  // writeFile is given only the contents, so the copy's permission to execute is set here.
  chmod(stub.c_str(), 0755);
  auto result = tool({"create", oldPath, newPath, "-o", patch, "--stub", stub});
  ASSERT_EQ(result.status, 0) << result.err;
  Bytes stubBytes = readFile(stub);
  Bytes patchBytes = readFile(patch);
  // Has to be an ASSERT: std::equal below reads as many bytes from the patch as the stub has, and
  // would run past the end of a shorter patch.
  ASSERT_GT(patchBytes.size(), stubBytes.size());
  EXPECT_TRUE(std::equal(stubBytes.begin(), stubBytes.end(), patchBytes.begin()));

  const std::string target = dir.file("target");
  writeFile(target, oldData);
  // The patch is started as a program itself, so this also needs it to come out executable with
  // the stub intact at its front.
  EXPECT_EQ(runProcess({patch, target}).status, 0);
  EXPECT_EQ(readFile(target), newData);
}

// A Windows stub makes a patch whose size is a multiple of 8 (a signing tool
// then appends its certificate table right after the trailer); the payload
// still applies, and the padding is after CMD_END, never read.
TEST_F(CliTest, WindowsPatchesEndOnEightBytes) {
  // Eight consecutive sizes give each remainder modulo 8 once, so for a payload of a given length
  // the padding needed takes each value from 0 to 7.
  for (size_t stubSize = 0x200; stubSize < 0x208; ++stubSize) {
    SCOPED_TRACE(stubSize);
    Bytes stubBytes(stubSize, 0x90);
    stubBytes[0] = 'M';
    stubBytes[1] = 'Z';
    // The stub is filled with 0x90, so the whole four-byte field is cleared before its low byte is
    // set; otherwise the offset would read 0x90909080 instead of 0x80.
    std::fill(stubBytes.begin() + 0x3C, stubBytes.begin() + 0x40, 0);
    stubBytes[0x3C] = 0x80;  // e_lfanew
    std::fill(stubBytes.begin() + 0x80, stubBytes.begin() + 0x84, 0);
    stubBytes[0x80] = 'P';
    stubBytes[0x81] = 'E';
    // A PE32 optional header with 16 data directories, none used.
    const size_t directories = 0x98 + 92;
    // Clears from the optional header at 0x98 to the end of the 16 directory entries of 8 bytes:
    // 244 + 4 + 128 = 376, which lies inside even the smallest stub of 512 bytes.
    std::fill(stubBytes.begin() + 0x98, stubBytes.begin() + directories + 4 + 16 * 8, 0);
    stubBytes[0x98] = 0x0B;
    stubBytes[0x99] = 0x01;
    stubBytes[directories] = 16;
    const std::string stub = dir.file("stub.exe");
    writeFile(stub, stubBytes);
    // Every round writes to the same patch path, so from the second round on --force is required.
    auto result = tool({"create", oldPath, newPath, "-o", patch, "--stub", stub, "--force"});
    ASSERT_EQ(result.status, 0) << result.err;
    Bytes patchBytes = readFile(patch);
    EXPECT_EQ(patchBytes.size() % 8, 0u);
    EXPECT_TRUE(std::equal(stubBytes.begin(), stubBytes.end(), patchBytes.begin()));

    // Signed: a certificate table appended, the security directory naming
    // it. inspect finds the payload before it.
    Bytes table(24, 0x30);
    // A directory entry is two little-endian 32-bit numbers, position then size, built here as one
    // 64-bit value. For a patch of 1000 bytes it would be E8 03 00 00 18 00 00 00. For the
    // certificate table the position is a file offset, not a memory address, so the old end of the
    // patch is the right value.
    Bytes entry = selfpatch::testing::littleEndian(patchBytes.size() | (table.size() << 32), 8);
    // The security directory is entry 4; the entries begin 4 bytes after their count, so it lies
    // at 244 + 4 + 32 = 280.
    std::copy(entry.begin(), entry.end(), patchBytes.begin() + directories + 4 + 4 * 8);
    patchBytes.insert(patchBytes.end(), table.begin(), table.end());
    writeFile(patch, patchBytes);
    auto shown = tool({"inspect", patch});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Signature       24 bytes"), std::string::npos) << shown.out;
  }
}

TEST_F(CliTest, InspectShowsThePayload) {
  // The verify regions and the 25-byte move checked below belong to format 1.0, so the format is
  // named instead of left to the default.
  ASSERT_EQ(tool({"create", oldPath, newPath, "-o", patch, "--format", "1.0"}).status, 0);
  auto summary = tool({"inspect", patch});
  EXPECT_EQ(summary.status, 0) << summary.err;
  for (const char* line : {"Version         1.0.0\n", "Verify regions (compared before patching): 4\n",
                           "  MOVE                 1              25  moving 15000 bytes\n",
                           "Literal sizes (bytes per CMD_WRITE)\n"}) {
    EXPECT_NE(summary.out.find(line), std::string::npos) << line << "\n" << summary.out;
  }
  // Single commands are listed only with --commands; the plain summary just counts them.
  EXPECT_EQ(summary.out.find("  MOVE   source="), std::string::npos);

  auto listing = tool({"inspect", patch, "--commands"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.out.find("MOVE   source=5000 destination=5300 length=15000"), std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find("WRITE  absolute offset=5000 count=300"), std::string::npos) << listing.out;
}

// The default format is 1.1: inspect shows its records and the commands
// through the applier's decoder (a patch this small takes the compact
// encoding: a move in 7 bytes); the patch refuses a file that is not OLD.
TEST_F(CliTest, CreatesFormat11ByDefault) {
  ASSERT_EQ(tool({"create", oldPath, newPath, "-o", patch}).status, 0);
  auto summary = tool({"inspect", patch});
  EXPECT_EQ(summary.status, 0) << summary.err;
  for (const std::string line : {"Version         1.1.0\n", "Updates (OLD)     20000 bytes, xxh3-128 ",
                                 "Makes (NEW)       20300 bytes", " (ok)\n", "compact encoding\n",
                                 "  MOVE                 1               7  moving 15000 bytes\n"}) {
    EXPECT_NE(summary.out.find(line), std::string::npos) << line << "\n" << summary.out;
  }
  // Verify regions are shown for 1.0 patches only; a 1.1 patch identifies OLD by size and digest.
  EXPECT_EQ(summary.out.find("Verify regions"), std::string::npos);
  auto listing = tool({"inspect", patch, "--commands"});
  EXPECT_NE(listing.out.find("MOVE   source=5000 destination=5300 length=15000"), std::string::npos)
      << listing.out;
  EXPECT_NE(listing.out.find("WRITE  absolute offset=5000 count=300"), std::string::npos) << listing.out;

  const std::string target = dir.file("target");
  writeFile(target, newData);
  writeFile(target, oldData);
  EXPECT_EQ(runProcess({patch, target}).status, 0);
  EXPECT_EQ(readFile(target), newData);
  Bytes other = oldData;
  // Flips one bit and keeps the length at 20000, so the refusal has to come from the contents and
  // not from the size.
  other[100] ^= 1;
  writeFile(target, other);
  auto refused = runProcess({patch, target});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "ERROR: " + target + " is not the file this patch updates\n\n");

  // One byte of the payload damaged: inspect says so.
  Bytes bytes = readFile(patch);
  bytes[bytes.size() - 30] ^= 1;  // the last literal byte
  writeFile(patch, bytes);
  auto damaged = tool({"inspect", patch});
  // Only the text is checked here; the exit status of inspect on a damaged payload is left open by
  // this test.
  EXPECT_NE(damaged.out.find("(DAMAGED"), std::string::npos) << damaged.out;

  auto badFormat = tool({"create", oldPath, newPath, "-o", dir.file("p2"), "--format", "2.0"});
  EXPECT_EQ(badFormat.status, 2);

  // Records that don't hold: inspect fails and says so.
  Bytes broken = selfpatch::testing::Payload11Builder().end().build();
  broken[16] = 0;  // the identity tag
  writeFile(patch, broken);
  auto refusedRecords = tool({"inspect", patch});
  EXPECT_EQ(refusedRecords.status, 1);
  EXPECT_NE(refusedRecords.err.find("1.1 records are missing or invalid"), std::string::npos)
      << refusedRecords.err;
}

// inspect --json: the same facts as one object, the patch's name escaped.
TEST_F(CliTest, InspectAsJson) {
  // The name holds a quote, a backslash followed by the letter t (not a tab), a newline, the
  // control byte 01 and the byte FF, which is not valid UTF-8: one character for each way of
  // escaping.
  const std::string oddName = dir.file("p\"a\\t\nh\x01\xFF");
  ASSERT_EQ(tool({"create", oldPath, newPath, "-o", oddName}).status, 0);
  auto json = tool({"inspect", "--json", oddName});
  EXPECT_EQ(json.status, 0) << json.err;
  // The directory's path goes in unescaped, so this relies on it holding no character that JSON
  // escapes. The last three bytes are U+FFFD in UTF-8, which takes the place of FF.
  const std::string escaped = "\"patch\":\"" + dir.path() + "/p\\\"a\\\\t\\nh\\u0001\xEF\xBF\xBD\",";
  for (const std::string& part :
       {escaped, std::string("\"version\":\"1.1.0\""), std::string("\"format\":\"1.1\""),
        std::string("\"old\":{\"size\":20000,\"xxh3_128\":\""), std::string("\"new\":{\"size\":20300,"),
        std::string("\"payloadDigestOk\":true"), std::string("\"commandEncoding\":\"compact\""),
        std::string("\"dataInline\":false"), std::string("\"move\":{\"count\":1,\"bytes\":7}")}) {
    EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
  }
  // The first newline is also the last character, which proves both that there is one and that no
  // other comes before it.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);  // one line
  EXPECT_EQ(json.out.front(), '{');

  ASSERT_EQ(tool({"create", oldPath, newPath, "-o", patch, "--format", "1.0"}).status, 0);
  // Here --json follows the path and above it came first; both orders have to work.
  json = tool({"inspect", patch, "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  for (const std::string& part : {std::string("\"format\":\"1.0\""), std::string("\"verifyRegions\":[{\"offset\":"),
                                 std::string("\"verifyNeverCompared\":0")}) {
    EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
  }
  EXPECT_EQ(tool({"inspect", patch, "--json", "--commands"}).status, 2);
  auto missing = tool({"inspect", "--json", dir.file("missing")});
  EXPECT_EQ(missing.status, 1);
  // On failure standard output stays empty, so a program reading it never gets part of an object.
  EXPECT_EQ(missing.out, "");
}

// A payload with the add stream: inspect shows it with the others, in text
// and JSON, and decodes the adds' bytes from it.
TEST_F(CliTest, InspectShowsTheAddStream) {
  selfpatch::testing::Payload11Builder b;
  b.writeAbsolute(0, {1, 2}).addRelative(3, {4, 5, 6}).end();
  // Splitting puts the three added bytes in a stream apart from the two written ones, hence the 3
  // stored and 3 decoded bytes expected below.
  writeFile(patch, b.buildSplit());
  auto text = tool({"inspect", patch});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("  adds            payload offset "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(", stored, 3 bytes stored, 3 decoded"), std::string::npos) << text.out;
  auto json = tool({"inspect", "--json", patch});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(",\"adds\":{\"offset\":"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"codec\":\"stored\",\"storedLength\":3,\"decodedLength\":3}}"), std::string::npos)
      << json.out;
  auto commands = tool({"inspect", "--commands", patch});
  EXPECT_EQ(commands.status, 0) << commands.out << commands.err;
}

TEST(JsonText, EscapesWhatJsonRequiresAndReplacesInvalidUtf8) {
  using selfpatch::inspect::jsonString;
  // Each byte that is not part of valid UTF-8 becomes its own U+FFFD: two for the cut and the
  // overlong sequence, three for the surrogate. The byte 7F is escaped as well, though JSON would
  // allow it as it is, while a slash is left alone. The case with a zero byte gives its length,
  // since a string made from a plain literal would end at the zero.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f\x01\x1F\x7F", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f\""},
      {"\xE6\x96\x87 \xF0\x9F\x98\x80", "\"\xE6\x96\x87 \xF0\x9F\x98\x80\""},  // valid UTF-8 kept
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"\xE6\x96", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // cut short
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(jsonString(text), json) << text;
}

TEST_F(CliTest, InspectReportsBrokenPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* error;
  };
  using selfpatch::testing::PayloadBuilder;
  using selfpatch::testing::wrapPayload;
  // Announces more literal bytes than the two that follow, so reading them would go on into the
  // trailer.
  Bytes truncated = wrapPayload({0x10, 0x00, 0x05, 1, 2});
  // wrapPayload frames raw command bytes, which allows sequences that are malformed. The last case
  // is framed by hand: its final eight bytes, read as little-endian, are 16777215, far beyond the
  // 32 bytes of the file.
  const Case cases[] = {
      {"undefined command", wrapPayload({0x05}), "undefined command byte 05"},
      {"no end", wrapPayload({0x04, 1, 0, 0, 0, 0, 0, 0, 0}), "without CMD_END"},
      {"write runs into the trailer", truncated, "runs into the trailer"},
      {"newer version", PayloadBuilder().end().build(1, 0, 1), "version 1.0.1"},
      {"trailer beyond the file", Bytes{1,  2,  3,  4,  5,  6,  7,  8,  9,    10,   11,   12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 0xFF, 0xFF, 0xFF, 0,  0,  0,  0,  0},
       "holds no payload"},
  };
  for (const Case& c : cases) {
    writeFile(patch, c.payload);
    auto result = tool({"inspect", patch});
    EXPECT_EQ(result.status, 1) << c.name;
    // Looks for a fragment only, so the rest of the message may be reworded without breaking the
    // test.
    EXPECT_NE(result.err.find(c.error), std::string::npos) << c.name << ": " << result.err;
  }
}

}  // namespace
}  // namespace selfpatch::creator::testing
