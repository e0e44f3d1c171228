// `selfpatch create`: a patch file is the applier stub followed by the
// payload that turns OLD into NEW.
//
// The patch is first written under a temporary name beside PATCH, checked by
// applying it to a copy of OLD, made executable and only then put in place,
// so that a failure at any point leaves PATCH (and everything else) as it was.
#pragma once

#include <cstdint>
#include <string>

#include "creator/payload_creator.h"
#include "creator/progress.h"

namespace selfpatch::creator {

enum class PayloadFormat { k10, k11 };

struct CreateRequest {
  std::string oldPath;
  std::string newPath;
  std::string patchPath;
  std::string stubPath;
  bool force = false;  // replace an existing PATCH
  PayloadFormat format = PayloadFormat::k11;
  Progress progress;
};

struct CreateResult {
  uint64_t stubSize = 0;
  PayloadSummary payload;
};

// False, with the reason in error, when no patch was written.
bool createPatch(const CreateRequest& request, CreateResult& result, std::string& error);

// The applier that sits beside the running program, or "" when the running
// program's path can't be had.
std::string defaultStubPath();

}  // namespace selfpatch::creator
