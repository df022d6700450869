// Text of a crash report, built in a fixed buffer: no allocation, no lock and no stdio, so that it can be written
// from inside a signal handler whatever the interrupted code held (the heap's lock, stdio's, the log's).
#pragma once

#include <cstddef>
#include <cstdint>

namespace rt {

class CrashText {
public:
    // Written to fd with write(2) whenever the buffer fills and when done.
    explicit CrashText(int fd);
    // Kept in buf, NUL-terminated and cut when full.
    CrashText(char* buf, size_t cap);
    ~CrashText() { flush(); }
    CrashText(const CrashText&) = delete;
    CrashText& operator=(const CrashText&) = delete;

    CrashText& str(const char* s);
    CrashText& str(const char* s, size_t n);
    CrashText& dec(long long v);
    // At least `digits` hexadecimal digits, zero-padded.
    CrashText& hex(uint64_t v, int digits, bool upper = true);
    // As printf's %p: "0x" and lower-case digits, "(nil)" for null.
    CrashText& ptr(const void* p);
    // The log clock as "%9.3f".
    CrashText& seconds();
    // The start of a log line, as logf writes it: "[%9.3f %-6s] ".
    CrashText& logHead(const char* channel);
    // A guest address as describeAddr gives it: "%08X (%s)" with its name, else "%08X".
    CrashText& guestAddr(uint32_t a);
    void flush();

private:
    void put(char c);

    int m_fd = -1;
    char* m_buf;
    size_t m_cap;
    size_t m_n = 0;
    char m_own[512];
};

}  // namespace rt
