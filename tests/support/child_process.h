// Runs one of our programs as a child process, the way a player or a launcher starts it, for the tests that check
// what it prints and how it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

enum class ChildStderr { Pipe, Socket, File, DevNull };

struct ChildRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;  // standard output
    std::string err;  // standard error, when it went to a pipe or a socket
};

// The program with exactly this environment (plus PATH and HOME) in the given folder; standard output captured,
// standard error as asked (errFile for ChildStderr::File).
ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                  ChildStderr errTo = ChildStderr::Pipe, const std::filesystem::path& errFile = {});

// A child left running while the test looks at what it does (a window it shows), with standard output and
// standard error in one file; stopped with SIGTERM at the latest when the record goes away.
class BackgroundChild {
public:
    BackgroundChild(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                    const std::filesystem::path& logFile);
    ~BackgroundChild();
    BackgroundChild(const BackgroundChild&) = delete;
    BackgroundChild& operator=(const BackgroundChild&) = delete;

    bool running();
    // What it wrote so far.
    std::string log() const;
    // Until the text is in its log: false when it ended first or the limit passed.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit);
    // SIGTERM unless it has ended; its status as in ChildRun.
    int stop();

private:
    pid_t m_pid = -1;
    int m_status = -1;
    std::filesystem::path m_log;
};

// A whole file as text; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);

}  // namespace testsupport
