#include <algorithm>

#include "app/runner.h"
#include "platform/platform.h"

namespace selfpatch {

const std::wstring& selfPath() {
  static std::wstring cached;
  if (!cached.empty()) return cached;
  // Larger until the whole path fits: a path that did not fit comes back
  // cut, as long as the capacity.
  uint32_t capacity = 4096, length = 0;
  for (;;) {
    cached.assign(capacity, L'\0');
    length = platform::executablePath(cached.data(), capacity);
    if (length < capacity || capacity >= (uint32_t{1} << 24)) break;
    capacity *= 2;
  }
  cached.resize(length);
  std::replace(cached.begin(), cached.end(), L'\\', L'/');
  return cached;
}

}  // namespace selfpatch
