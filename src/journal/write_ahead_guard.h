// The file layer under a journaled target's stream: before any byte of the
// target file changes (a write or a size change), the journal's pending add
// stash entries are put on stable storage (journal_format.h, rule 7).
#pragma once

#include <memory>

#include "journal/journal.h"
#include "platform/file_io.h"

namespace selfpatch::journal {

class WriteAheadGuard final : public platform::FileIo {
 public:
  explicit WriteAheadGuard(std::unique_ptr<platform::FileIo> file) : file_(std::move(file)) {}

  // The journal whose entries go first; null for none.
  void setJournal(Journal* journal) { journal_ = journal; }

  int64_t readAt(int64_t offset, void* buffer, size_t n) override { return file_->readAt(offset, buffer, n); }
  bool writeAt(int64_t offset, const void* buffer, size_t n) override {
    return journalFirst() && file_->writeAt(offset, buffer, n);
  }
  int64_t size() override { return file_->size(); }
  bool truncate(int64_t size) override { return journalFirst() && file_->truncate(size); }
  // A sync changes no byte either: what it puts on stable storage came
  // through writeAt and truncate, each after the journal's entries.
  bool sync() override { return file_->sync(); }
  // It changes no byte of the file: only what writeAt let through goes out.
  bool startSync() override { return file_->startSync(); }
  void startWriteBack() override { file_->startWriteBack(); }
  void startRangeWriteBack(int64_t offset, int64_t length) override {
    file_->startRangeWriteBack(offset, length);
  }
  bool close() override { return file_->close(); }
  int descriptor() const override { return file_->descriptor(); }

 private:
  bool journalFirst() { return !journal_ || journal_->syncPending(); }

  std::unique_ptr<platform::FileIo> file_;
  Journal* journal_ = nullptr;
};

}  // namespace selfpatch::journal
