#pragma once
// Ctrl+C, a terminal hang-up or a polite kill close the program the way its Exit command
// does, so the view still saves its settings and every thread is joined.

#include <functional>

// Calls onSignal on the interface thread when SIGINT, SIGTERM or SIGHUP arrives.
void HandleTerminalSignals(std::function<void()> onSignal);
