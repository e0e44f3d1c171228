// SHA-256 through nettle, linked statically (libnettle.a): the Linux applier
// depends on nothing but the C library.
#include <nettle/sha2.h>

#include <new>

#include "platform/sha256.h"

namespace selfpatch::platform {

Sha256::Sha256() : state_(new (std::nothrow) sha256_ctx) {
  if (state_ != nullptr) sha256_init(static_cast<sha256_ctx*>(state_));
}

Sha256::~Sha256() { delete static_cast<sha256_ctx*>(state_); }

void Sha256::update(const void* data, size_t n) {
  if (state_ != nullptr && n > 0)
    sha256_update(static_cast<sha256_ctx*>(state_), n, static_cast<const uint8_t*>(data));
}

bool Sha256::finish(Sha256Digest& out) {
  if (state_ == nullptr) return false;
  sha256_digest(static_cast<sha256_ctx*>(state_), out.size(), out.data());
  return true;
}

}  // namespace selfpatch::platform
