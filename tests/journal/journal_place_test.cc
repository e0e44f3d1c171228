// The journal's name beside its target, whatever the target's name, and a
// resumed run's first act: its current record written again.
#include "journal/journal_place.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "journal/sim_disk.h"
#include "platform/file_system.h"
#include "platform/raw_file.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {
namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

TEST(JournalName, FitsADirectoryEntryWhateverTheTargetsName) {
  TempDir dir;
  const std::wstring folder = wide(dir.path()) + L"/";
  EXPECT_EQ(journal::PathJournalPlace(folder + L"lib.so").path(), folder + L"lib.so.selfpatch-journal");
  std::set<std::wstring> names;
  // 233 bytes is the longest name whose journal name fits as it is.
  for (size_t length : {232u, 233u, 234u, 250u, 255u}) {
    for (char last : {'a', 'b'}) {
      SCOPED_TRACE(length);
      std::wstring target = folder + std::wstring(length - 1, L'x') + static_cast<wchar_t>(last);
      journal::PathJournalPlace place(target);
      std::wstring name = place.path().substr(folder.size());
      EXPECT_LE(name.size() + 4, 255u);  // with ".new"
      EXPECT_EQ(name.substr(name.size() - 18), L".selfpatch-journal");
      if (length <= 233) {
        EXPECT_EQ(place.path(), target + L".selfpatch-journal");
      }
      names.insert(name);
      // The journal can be made, published and found under that name.
      auto file = place.create();
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->writeAt(0, "j", 1) && file->close());
      ASSERT_TRUE(place.publish());
      EXPECT_TRUE(place.exists());
      EXPECT_TRUE(place.remove());
      EXPECT_FALSE(place.exists());
    }
  }
  EXPECT_EQ(names.size(), 10u);  // two targets never share a journal
}

// The binding's file identity: the same through a rename, another for a
// copy, and another for a new file under the old name even when it gets the
// inode number of the one it replaced.
TEST(FileIdentity, TellsAReplacedFileFromTheOriginal) {
  TempDir dir;
  std::string path = dir.file("target");
  writeFile(path, Bytes(100, 1));
  platform::FileIdentity original, renamed, copy;
  ASSERT_TRUE(platform::fileIdentity(wide(path), original));
  ASSERT_EQ(std::rename(path.c_str(), dir.file("moved").c_str()), 0);
  ASSERT_TRUE(platform::fileIdentity(wide(dir.file("moved")), renamed));
  EXPECT_EQ(renamed.file, original.file);
  EXPECT_EQ(renamed.birth, original.birth);
  EXPECT_EQ(renamed.generation, original.generation);
  writeFile(path, Bytes(100, 1));
  ASSERT_TRUE(platform::fileIdentity(wide(path), copy));
  EXPECT_FALSE(copy.file == original.file && copy.birth == original.birth &&
               copy.generation == original.generation);
  if (original.birth == 0 && original.generation == 0) {
    GTEST_SKIP() << "this file system keeps neither birth times nor inode generations";
  }
  int reused = 0;
  for (int round = 0; round < 50; ++round) {
    platform::FileIdentity before, after;
    ASSERT_TRUE(platform::fileIdentity(wide(path), before));
    std::remove(path.c_str());
    // Without generations, birth times tell files apart from one tick of
    // the file system's clock to the next.
    if (before.generation == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writeFile(path, Bytes(100, 2));
    ASSERT_TRUE(platform::fileIdentity(wide(path), after));
    if (after.file == before.file) ++reused;
    EXPECT_FALSE(after.file == before.file && after.birth == before.birth &&
                 after.generation == before.generation)
        << "round " << round;
  }
  std::printf("inode numbers reused in %d of 50 replacements\n", reused);
}

TEST(JournalRecord, AResumedRunWritesItsCurrentRecordAgain) {
  SimDisk disk;
  SimJournalPlace place(disk);
  journal::Binding binding;
  binding.file = 7;
  {
    journal::Journal j(place.create());
    ASSERT_TRUE(j.initialize(binding, {0, 0, 0, 100}, journal::kMaxStash,
                             journal::Journal::sizeFor(0, journal::kMaxStash)));
    j.stashRanges()[0] = {60, 2, 0};
    j.stashRanges()[1] = {90, 1, 0};
    ASSERT_TRUE(j.stashBytes(reinterpret_cast<const uint8_t*>("\1\2\3"), 3));
    ASSERT_TRUE(j.writeRecord({5, 1, 40, 120}, 2));
    ASSERT_TRUE(place.publish());
  }
  journal::Journal j(place.open());
  ASSERT_TRUE(j.readCurrent());
  ASSERT_EQ(j.redo().command, 5u);
  ASSERT_TRUE(j.rewriteCurrent());
  // Either slot now holds it: the one that held it before may be lost.
  for (int64_t slot :
       {journal::slotOffset(0, journal::kMaxStash), journal::slotOffset(1, journal::kMaxStash)}) {
    SCOPED_TRACE(slot);
    auto state = disk.files["journal"];
    SimBytes before = state->current;
    uint8_t zero[64] = {};
    state->current.write(slot, zero, sizeof zero);
    journal::Journal again(place.open());
    ASSERT_TRUE(again.readCurrent());
    EXPECT_EQ(again.redo().command, 5u);
    EXPECT_EQ(again.redo().step, 1u);
    EXPECT_EQ(again.stashLength(), 3);
    ASSERT_EQ(again.rangeCount(), 2);
    EXPECT_EQ(again.ranges()[1].offset, 90);
    uint8_t stash[3] = {};
    ASSERT_TRUE(again.readStash(0, stash, 3));
    EXPECT_EQ(stash[2], 3);
    state->current = before;
  }
}

// No run has a size below zero at a redo point: a record that says so (a
// forged one: its checksum holds) is no record, or restoring that size would
// fail every run, the journal kept. The slot before it is current then.
TEST(JournalRecord, ANegativeSizeIsNoRecord) {
  SimDisk disk;
  SimJournalPlace place(disk);
  journal::Binding binding;
  {
    journal::Journal j(place.create());
    ASSERT_TRUE(j.initialize(binding, {0, 0, 0, 100}, journal::kMaxStash,
                             journal::Journal::sizeFor(0, journal::kMaxStash)));
    ASSERT_TRUE(j.writeRecord({5, 0, 40, -1}, 0));
    ASSERT_TRUE(place.publish());
  }
  journal::Journal j(place.open());
  ASSERT_TRUE(j.readCurrent());
  EXPECT_EQ(j.redo().command, 0u);
  EXPECT_EQ(j.redo().size, 100);
}

// Nor does an add entry have an offset below zero: one that says so (a
// forged one) ends the entries, or putting it back would fail every run.
TEST(JournalRecord, AnEntryAtANegativeOffsetEndsTheEntries) {
  SimDisk disk;
  SimJournalPlace place(disk);
  journal::Binding binding;
  const uint8_t bytes[4] = {1, 2, 3, 4};
  {
    journal::Journal j(place.create());
    ASSERT_TRUE(j.initialize(binding, {0, 0, 0, 100}, journal::kMaxStash,
                             journal::Journal::sizeFor(1000, journal::kMaxStash)));
    ASSERT_TRUE(j.appendEntry(3, 10, 4, bytes));
    ASSERT_TRUE(j.appendEntry(4, -1, 4, bytes));
    ASSERT_TRUE(j.appendEntry(5, 20, 4, bytes));
    ASSERT_TRUE(j.syncPending());
    ASSERT_TRUE(place.publish());
  }
  journal::Journal j(place.open());
  ASSERT_TRUE(j.readCurrent());
  int64_t cursor = 0, offset = 0;
  uint32_t count = 0;
  std::vector<uint8_t> read(journal::kMaxAddCount);
  ASSERT_TRUE(j.nextEntry(cursor, offset, count, read.data()));
  EXPECT_EQ(offset, 10);
  EXPECT_FALSE(j.nextEntry(cursor, offset, count, read.data()));
}

}  // namespace
}  // namespace selfpatch::testing
