// Windows interrupt requests: a console control handler that sets a flag.
// Ctrl+C and Ctrl+Break return at once; for the console window being closed
// (or the user logging off, the system shutting down) Windows ends the process
// when the handler returns, so the handler waits until the run has stopped.
#include <windows.h>

#include "platform/interrupt.h"

namespace selfpatch::platform {

namespace {

volatile LONG requested = 0;
HANDLE stopped = nullptr;  // manual-reset event, set by runStopped

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      InterlockedExchange(&requested, 1);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      InterlockedExchange(&requested, 1);
      if (stopped) WaitForSingleObject(stopped, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void installInterruptHandlers() {
  if (stopped) return;
  stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onControl, TRUE);
}

bool interruptRequested() { return InterlockedCompareExchange(&requested, 0, 0) != 0; }

void runStopped() {
  if (stopped) SetEvent(stopped);
}

}  // namespace selfpatch::platform
