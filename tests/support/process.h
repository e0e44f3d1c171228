// Runs a program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace selfpatch::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

struct ProcessOptions {
  std::string locale = "C.UTF-8";  // LC_ALL of the child
  long long fileSizeLimit = -1;    // RLIMIT_FSIZE of the child (SIGXFSZ ignored), -1 for none
  bool fileSizeSignal = false;     // with fileSizeLimit: leave SIGXFSZ at its default action
  std::string workingDirectory;
  bool unprivileged = false;  // when run as root, run the child as nobody
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace selfpatch::testing
