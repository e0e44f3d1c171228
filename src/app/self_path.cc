#include <algorithm>

#include "app/runner.h"
#include "platform/platform.h"

namespace selfpatch {

const std::wstring& selfPath() {
  static std::wstring cached;
  if (!cached.empty()) return cached;
  constexpr uint32_t kCapacity = 4096;
  cached.assign(kCapacity, L'\0');
  uint32_t length = platform::executablePath(cached.data(), kCapacity);
  cached.resize(length);  // a path that did not fit is used cut
  std::replace(cached.begin(), cached.end(), L'\\', L'/');
  return cached;
}

}  // namespace selfpatch
