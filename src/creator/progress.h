// Progress of a long step, reported now and then: the step's name and how far
// it has come out of its total (both in bytes of the file being worked on).
#pragma once

#include <cstdint>
#include <functional>

namespace selfpatch::creator {

using Progress = std::function<void(const char* step, uint64_t done, uint64_t total)>;

// How many bytes of work pass between two reports.
inline constexpr uint64_t kProgressStep = uint64_t{16} << 20;

inline void report(const Progress& progress, const char* step, uint64_t done, uint64_t total) {
  if (progress) progress(step, done, total);
}

}  // namespace selfpatch::creator
