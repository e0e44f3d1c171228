#include "journal/journal_place.h"

#include "journal/journal_format.h"
#include "platform/file_system.h"
#include "platform/raw_file.h"

namespace selfpatch::journal {

PathJournalPlace::PathJournalPlace(const std::wstring& targetPath)
    : path_(targetPath + kJournalSuffix), newPath_(path_ + kNewJournalSuffix) {}

bool PathJournalPlace::exists() { return platform::pathExists(path_); }

std::unique_ptr<platform::FileIo> PathJournalPlace::open() {
  return platform::RawFile::open(path_, platform::RawFile::Access::kReadWrite);
}

std::unique_ptr<platform::FileIo> PathJournalPlace::create() {
  if (platform::pathExists(newPath_)) platform::removeFile(newPath_);
  return platform::RawFile::create(newPath_);
}

bool PathJournalPlace::publish() {
  return platform::renameFile(newPath_, path_) && platform::syncParentDirectory(path_);
}

bool PathJournalPlace::remove() {
  if (platform::pathExists(newPath_)) platform::removeFile(newPath_);
  return platform::removeFile(path_) && platform::syncParentDirectory(path_);
}

}  // namespace selfpatch::journal
