/*
 * Formats a report one character at a time through put(), which either fills a buffer and writes
 * it to a descriptor or appends to the caller's buffer, cutting what does not fit. The number
 * formatters build their digits backwards in small stack arrays, then emit them in order. Methods
 * return the object so that calls chain. In descriptor mode text reaches the file when the buffer
 * fills, on flush() or at destruction.
 */
#include "rt/crash_text.h"

#include "rt/events.h"
#include "rt/log.h"
#include "rt/region.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace rt {

CrashText::CrashText(int fd) : m_fd(fd), m_buf(m_own), m_cap(sizeof m_own) {}

CrashText::CrashText(char* buf, size_t cap) : m_buf(buf), m_cap(cap) {
    if (m_cap) m_buf[0] = 0;
}

void CrashText::put(char c) {
    if (m_fd >= 0) {
        if (m_n == m_cap) flush();
        // Descriptor mode keeps no terminator, so the whole buffer is usable.
        m_buf[m_n++] = c;
    } else if (m_n + 1 < m_cap) {
        // The test above keeps one byte free for the terminator; a capacity of 0 writes nothing.
        m_buf[m_n++] = c;
        m_buf[m_n] = 0;
    }
}

void CrashText::flush() {
    // Buffer mode has nowhere to write, and clearing m_n would lose the text.
    if (m_fd < 0) return;
    for (size_t done = 0; done < m_n;) {
        const ssize_t w = write(m_fd, m_buf + done, m_n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // nowhere left to report to
        done += size_t(w);
    }
    // Also reached after a failed write: the unwritten rest is dropped so that put() has room
    // again.
    m_n = 0;
}

CrashText& CrashText::str(const char* s) { return s ? str(s, strlen(s)) : *this; }

CrashText& CrashText::str(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) put(s[i]);
    return *this;
}

CrashText& CrashText::dec(long long v) {
    char d[24];
    int n = 0;
    // Negated as unsigned, because the most negative value has no positive counterpart.
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        d[n++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) put('-');
    while (n) put(d[--n]);
    return *this;
}

CrashText& CrashText::hex(uint64_t v, int digits, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char d[16];
    int n = 0;
    do {
        d[n++] = set[v & 15];
        v >>= 4;
    } while (v);
    for (int i = n; i < digits; ++i) put('0');
    while (n) put(d[--n]);
    return *this;
}

CrashText& CrashText::ptr(const void* p) {
    if (!p) return str("(nil)");
    return str("0x").hex(uint64_t(reinterpret_cast<uintptr_t>(p)), 1, false);
}

CrashText& CrashText::seconds() {
    // Rounded to the millisecond as printf rounds; the wide product cannot overflow.
    const uint64_t ticks = tbNow() - s_t0Tb;
    const uint64_t ms = uint64_t(((unsigned __int128)ticks * 1000 + kTbPerSecond / 2) / kTbPerSecond);
    char d[24];
    int n = 0;
    for (uint64_t u = ms / 1000; n == 0 || u; u /= 10) d[n++] = char('0' + u % 10);
    // Pads to nine columns, counting the point and three decimals: 12345 ms has two whole digits,
    // so three blanks precede "12.345".
    for (int i = n + 4; i < 9; ++i) put(' ');
    while (n) put(d[--n]);
    put('.');
    const unsigned frac = unsigned(ms % 1000);
    put(char('0' + frac / 100));
    put(char('0' + frac / 10 % 10));
    put(char('0' + frac % 10));
    return *this;
}

CrashText& CrashText::logHead(const char* channel) {
    str("[").seconds().str(" ").str(channel);
    for (size_t n = strlen(channel); n < 6; ++n) put(' ');
    return str("] ");
}

CrashText& CrashText::guestAddr(uint32_t a) {
    hex(a, 8);
    if (const char* name = symName(a)) str(" (").str(name).str(")");
    return *this;
}

}  // namespace rt
