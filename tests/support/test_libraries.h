#pragma once
// Start-up of the image and HTTP libraries for test programs, done once before any thread as
// the program does, and the run of every test between start and end.

// FreeImage and curl started, SIGPIPE ignored.
void StartTestLibraries();
void StopTestLibraries();
// Starts the libraries, runs every test, stops them; the tests' result.
int RunTestsWithLibraries(int argc, char** argv);
// Temporary folders in memory where the machine offers /dev/shm (for tests writing thousands
// of small files), unless TMPDIR names a place already.
void PreferMemoryTempFolder();
