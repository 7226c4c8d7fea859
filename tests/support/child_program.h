#pragma once
// Running a program of the build as a child process, as a user would from a shell.

#include <string>
#include <sys/types.h>
#include <vector>

// Starts program with the options, in the working folder and with this process's environment,
// its standard output going to the file out and its standard error to err; the pid, or -1.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& options,
                   const std::string& out = "out.txt", const std::string& err = "err.txt");

// The program's exit status (128 + the signal when a signal ended it); -1, with the program
// killed, when it has not ended within the seconds.
int WaitForExit(pid_t pid, int seconds = 30);

// What a shell command writes to its standard output.
std::string CommandOutput(const std::string& command);
