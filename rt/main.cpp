// Process entry. Until the runtime can boot a disc, a run logs its header and ends with the reason it cannot go on.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

const auto s_start = std::chrono::steady_clock::now();

double logSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - s_start).count();
}

void logLine(const char* channel, const char* fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    fprintf(stderr, "[%9.3f %-6s] %s\n", logSeconds(), channel, msg);
    fflush(stderr);
}

std::string localTime() {
    char buf[32];
    time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) exe[0] = 0;
    logLine("session", "Corvane %s started %s; exe %s%s", CVN_VERSION, localTime().c_str(), exe, args.c_str());
    fprintf(stderr, "\n[%9.3f] FATAL: %s\n", logSeconds(), "no disc image: pass --disc <your Anvaris .iso or .rvz>");
    fflush(stderr);
    _exit(1);
}
