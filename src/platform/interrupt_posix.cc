// POSIX interrupt requests: one sigaction handler that sets a flag.
#include <signal.h>

#include <initializer_list>

#include "platform/interrupt.h"

namespace selfpatch::platform {

namespace {

volatile sig_atomic_t requested = 0;
bool installed = false;

void onSignal(int) { requested = 1; }

}  // namespace

void installInterruptHandlers() {
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool interruptRequested() { return requested != 0; }

void runStopped() {}

}  // namespace selfpatch::platform
