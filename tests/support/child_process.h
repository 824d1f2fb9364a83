// Programs a system test runs as child processes (iopsim, gdb-multiarch, lcov): standard input
// empty or a descriptor of the test's, the outputs in files (standard error may share standard
// output's) or a descriptor; the exit status awaited with a deadline, so a hang fails the test
// instead of the CI job.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace iop::testing {

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct ChildIo {
    int stdinFd = -1;   // -1: /dev/null
    int stdoutFd = -1;  // -1: the file out
    std::filesystem::path out = "/dev/null";
    std::filesystem::path err = "/dev/null";  // the same path as out: both streams in one file
    bool searchPath = false;                  // look argv[0] up on PATH
};

// The child's pid, or -1 when it could not be started.
inline pid_t spawnChild(std::vector<std::string> argv, const ChildIo& io = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (io.stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, io.stdinFd, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (io.stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, io.stdoutFd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (io.stdoutFd < 0 && io.err == io.out)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = io.searchPath ? posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ)
                                 : posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The child's exit status, or -1 when it did not exit by itself (a signal, or still running at the
// deadline: then it is killed). pid is spent afterwards (-1).
inline int waitChild(pid_t& pid, std::chrono::duration<double> limit) {
    if (pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace iop::testing
