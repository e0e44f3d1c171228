// Applies payloads to a file in a temporary directory, in this process.
#pragma once

#include <gtest/gtest.h>

#include "support/payload_builder.h"
#include "support/temp_dir.h"

namespace selfpatch::testing {

class EngineTest : public ::testing::Test {
 protected:
  std::string target() const { return dir_.file("target"); }
  void setTarget(const Bytes& bytes) const { writeFile(target(), bytes); }
  Bytes targetBytes() const { return readFile(target()); }

  // Runs the payload; output_ holds what it printed.
  bool apply(const Bytes& payload) { return applyInProcess(target(), payload, &output_); }
  bool apply(const PayloadBuilder& builder) { return apply(builder.build()); }

  TempDir dir_;
  std::string output_;
};

inline Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

}  // namespace selfpatch::testing
