// A whole file mapped read-only into memory: how the creator reads OLD and NEW.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace selfpatch::creator {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the regular file at path. False, with a message in error, when it
  // can't be opened, isn't a regular file or can't be mapped.
  bool open(const std::string& path, std::string& error);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

  // Lets go of the pages read so far (they stay in the page cache), so that a
  // pass over a large file does not keep all of it resident. A file of at
  // most kKeptWhole bytes stays mapped whole: letting go of its pages costs
  // more (a TLB flush each time, then faults to map them again) than they
  // take (tzdata's 112 KB: about 1.5 ms of a 30 ms create).
  static constexpr size_t kKeptWhole = size_t{1} << 20;
  void releasePages() const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace selfpatch::creator
