#pragma once

// The process run flag: true from program load until a stop signal arrives.

// Returns whether the program is to go on running. Any thread.
bool ShouldRun();

// The handler for SIGINT and SIGTERM: cancels the readiness wait and clears the run flag.
// Async-signal-safe; the signal number is not looked at; logs nothing.
void OnStopSignal(int signal);
