// SHA-256, incremental. Linux uses nettle (linked statically), Windows the system's CNG.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace selfpatch::platform {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the digest machinery could not be set up (then update and
  // finish do nothing and finish returns false).
  bool ok() const { return state_ != nullptr; }
  void update(const void* data, size_t n);
  bool finish(Sha256Digest& out);

 private:
  void* state_;
};

// One-shot digest of a memory block.
inline Sha256Digest sha256(const void* data, size_t n) {
  Sha256Digest out{};
  Sha256 hash;
  hash.update(data, n);
  hash.finish(out);
  return out;
}

}  // namespace selfpatch::platform
