/*
 * Starts programs by fork and execve and turns the way they end into one status number. runChild
 * blocks until the child's output streams close and then collects its status, while
 * BackgroundChild sends both streams to a log file and returns at once. Both go through execChild
 * on the child side and statusOf on the parent side. For a background child, m_pid is positive
 * only until its status has been collected, which running() or stop() does once.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace testsupport {

namespace {

std::string slurp(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    // A read interrupted by a signal is retried. End of file or another error ends the loop, and
    // what was read so far is returned.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) s.append(buf, size_t(n));
    return s;
}

// Execs the program in the child of a fork, with standard output and standard error on the two descriptors.
[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env, const std::filesystem::path& cwd, int out,
                            int err) {
    dup2(out, 1);
    dup2(err, 2);
    // _exit skips the exit handlers and stdio buffers copied from the parent. The caller sees 120
    // for a failed chdir and 121 for a failed execve.
    if (chdir(cwd.c_str()) != 0) _exit(120);
    std::vector<std::string> envs;
    for (const char* keep : {"PATH", "HOME"})
        if (const char* v = getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pointers are taken only once envs is complete, since a later push_back could move its
    // strings.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(121);
}

// Exit code 3 stays 3, while death by SIGTERM (15) gives 128 + 15 = 143.
int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                  ChildStderr errTo, const std::filesystem::path& errFile) {
    ChildRun r;
    int outPipe[2], errPair[2] = {-1, -1};
    if (pipe(outPipe) != 0) return r;
    if (errTo == ChildStderr::Pipe && pipe(errPair) != 0) return r;
    if (errTo == ChildStderr::Socket && socketpair(AF_UNIX, SOCK_STREAM, 0, errPair) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        int e;
        if (errTo == ChildStderr::Pipe || errTo == ChildStderr::Socket) {
            e = errPair[1];
        } else if (errTo == ChildStderr::File) {
            e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else {
            e = open("/dev/null", O_WRONLY);
        }
        execChild(program, args, env, cwd, outPipe[1], e);
    }
    // The parent must drop its write ends, or slurp would never reach end of file.
    close(outPipe[1]);
    if (errPair[1] >= 0) close(errPair[1]);
    // Both streams are read at once, so a child that fills one pipe never blocks on it.
    std::thread errReader([&] {
        if (errPair[0] >= 0) r.err = slurp(errPair[0]);
    });
    r.out = slurp(outPipe[0]);
    // The thread writes r.err and reads errPair[0], so it must finish before either is used or
    // closed here.
    errReader.join();
    close(outPipe[0]);
    if (errPair[0] >= 0) close(errPair[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = statusOf(st);
    return r;
}

BackgroundChild::BackgroundChild(const std::string& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env, const std::filesystem::path& cwd,
                                 const std::filesystem::path& logFile)
    : m_log(logFile) {
    const int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the test
        execChild(program, args, env, cwd, fd, fd);
    }
    close(fd);
}

BackgroundChild::~BackgroundChild() { stop(); }

bool BackgroundChild::running() {
    if (m_pid <= 0) return false;
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child runs. Once it returns the pid the child is
    // reaped, so the status is saved now and m_pid cleared, as the system may reuse that number.
    if (waitpid(m_pid, &st, WNOHANG) != m_pid) return true;
    m_status = statusOf(st);
    m_pid = -1;
    return false;
}

std::string BackgroundChild::log() const { return readText(m_log); }

bool BackgroundChild::waitFor(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (!running() || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int BackgroundChild::stop() {
    // running() also collects a child that ended by itself, so its own status is returned. Further
    // calls return the saved value, or -1 if nothing was started.
    if (running()) {
        kill(m_pid, SIGTERM);
        int st = 0;
        waitpid(m_pid, &st, 0);
        m_status = statusOf(st);
        m_pid = -1;
    }
    return m_status;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testsupport
