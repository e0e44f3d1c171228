#include "app/messages.h"
#include "app/runner.h"

namespace selfpatch {

std::unique_ptr<platform::FileStream> openStream(const std::wstring& path, const std::wstring& mode,
                                                 bool report) {
  auto stream = platform::FileStream::open(path, mode);
  if (!stream && report) reportError(messages::kOpenFailed, path.c_str());
  return stream;
}

}  // namespace selfpatch
