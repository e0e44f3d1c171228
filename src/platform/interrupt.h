// Requests to stop a run early: SIGINT, SIGTERM and SIGHUP on POSIX; Ctrl+C,
// Ctrl+Break and closing the console window on Windows. A run that can stop
// at a safe point installs the handlers and polls interruptRequested(); the
// request only sets a flag. One implementation per system: interrupt_posix.cc,
// interrupt_windows.cc.
#pragma once

namespace selfpatch::platform {

// Installs the handlers (once; later calls do nothing).
void installInterruptHandlers();

// Whether a stop was requested since the handlers were installed.
bool interruptRequested();

// Called when the run has stopped (at a safe point or at its end) and its
// files are closed. On Windows a console that is being closed kills the
// process as soon as the handler returns, so the handler waits for this.
void runStopped();

}  // namespace selfpatch::platform
