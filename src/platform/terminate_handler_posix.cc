// The C++ runtime's handler for an uncaught exception, replaced in the Linux
// applier, which links libstdc++ statically: the runtime's own handler prints
// the exception's demangled type name and would bring the whole demangler
// into every patch. The applier catches nothing and lets nothing escape
// deliberately; should anything, the process ends as the runtime's would.
#include <cstdlib>

namespace __gnu_cxx {

[[noreturn]] void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
