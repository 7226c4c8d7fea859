/*
 * Launches a child with posix_spawn, polls for its end, and captures what a shell command prints.
 * StartProgram hands out a pid that WaitForExit reaps, whether the child ended or had to be
 * killed, so a pid is good for one finished wait only.
 */
#include "support/child_program.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

pid_t StartProgram(const std::string& program, const std::vector<std::string>& options, const std::string& out,
                   const std::string& err)
{
    std::vector<std::string> args{program};
    args.insert(args.end(), options.begin(), options.end());
    // argv points into the strings of args, so args must be complete before this loop and must
    // outlive the spawn.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

int WaitForExit(pid_t pid, int seconds)
{
    int status = 0;
    // One try every 10 ms: the default 30 seconds make 3000 tries.
    for (int waited = 0; waited < seconds * 100; ++waited) {
        // A child ended by SIGKILL (9) gives 137, as in a shell.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

std::string CommandOutput(const std::string& command)
{
    std::string text;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        pclose(pipe);
    }
    return text;
}
