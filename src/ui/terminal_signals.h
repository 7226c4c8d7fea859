#pragma once
// Ctrl+C, a terminal hang-up or a polite kill close the program the way its Exit command
// does, so the view still saves its settings and every thread is joined; a job of the
// command line is cancelled the way its progress dialog would cancel it.

#include <functional>

// Calls onSignal on the interface thread when SIGINT, SIGTERM or SIGHUP arrives.
void HandleTerminalSignals(std::function<void()> onSignal);

// For a job of the command line: the first SIGINT, SIGTERM or SIGHUP is noted for the job to
// see and cancel on, and interrupts a write to a stopped terminal; a second one ends the
// program at once, as it would without this.
void NoteTerminalSignals();
// The signal noted, or 0.
int TerminalSignalNoted();
