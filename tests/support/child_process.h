// Runs one of our programs as a child process, the way a player or a launcher starts it, for the tests that check
// what it prints and how it ends.
#pragma once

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

// A whole file as text; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);

}  // namespace testsupport
