// Guest registers in host locals for the translated functions: a rewrite of the emitted text (tools/recomp).
#include "tools/recomp/regcache.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace recomp {

namespace {

// Routines that take the context but touch none of the fields held in locals (FPSCR only).
// Those that read or write CR fields are bracketed by CR's own write-back and reload.
const char* const kKeepsLocals[] = {"rt::rc::fcmp", "rt::rc::setCrBit", "rt::rc::crBit", "rt::fctiw",
                                    "rt::traceEnter"};
const char* const kTouchesCr[] = {"rt::rc::fcmp(ctx", "rt::rc::setCrBit(ctx", "rt::rc::crBit(ctx", "ctx.getcr()",
                                  "ctx.mtcrf("};

bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }

// Where a statement may begin: after a block opening or closing, another statement, an if's condition, a case label or else.
bool statementStart(const std::string& s, size_t pos) {
    size_t q = pos;
    while (q > 0 && s[q - 1] == ' ') --q;
    if (q == 0 || s[q - 1] == '\n') return true;
    const char c = s[q - 1];
    if (c == '{' || c == '}' || c == ';' || c == ')' || c == ':') return true;
    auto endsWith = [&](const char* t) {
        const size_t n = strlen(t);
        return q >= n && s.compare(q - n, n, t) == 0 && (q == n || !identChar(s[q - n - 1]));
    };
    return endsWith("else") || endsWith("[[unlikely]]") || endsWith("[[likely]]");
}

// The closing parenthesis matching the one at open, or npos.
size_t closing(const std::string& s, size_t open) {
    int depth = 0;
    for (size_t i = open; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        else if (s[i] == ')' && --depth == 0) return i;
        else if (s[i] == ';' || s[i] == '\n') return std::string::npos;
    }
    return std::string::npos;
}

struct Edit {
    size_t at, length;
    std::string text;
};

constexpr const char* kFlush = "@F@";
constexpr const char* kReload = "@L@";
constexpr const char* kFlushCr = "@C@";
constexpr const char* kReloadCr = "@D@";
constexpr const char* kReloadXer = "@S@";
// The emitter's declaration of the float locals (fsN), right after the entry trace.
constexpr const char* kFloatLocals = "    [[maybe_unused]] float ";
// The known fields of an access's line (see markKnownFields): "/*@K" then "N=value;" per field, then "@*/".
constexpr const char* kKnownOpen = "/*@K";
constexpr const char* kKnownClose = "@*/";
// The registers that may differ from the context at an access (see markDirty): "/*@W" then the general and the
// floating-point registers' masks in hex, a comma between, then "@*/".
constexpr const char* kDirtyOpen = "/*@W";
constexpr const char* kInlineLambda = "CVN_SPILL { ";  // rt/recomp_support.h
// The write-back lambda of an access of the masks given in short hex (rt/recomp_support.h).
constexpr const char* kSite = "CVN_S";
// The macro a function with accesses defines for their write-back (and undefines after it).
constexpr const char* kWriteBack = "CVN_WB";
// Its macros for the write-back and reload of everything held.
constexpr const char* kFlushAll = "CVN_FLUSH";
constexpr const char* kReloadAll = "CVN_RELOAD";

// The accessors that take the held copies of g_base and g_watch (rt::Held) as their first argument and the
// write-back of the held registers (spill_) as their second; the paired moves take only the write-back.
const char* const kAccessors[] = {"rt::rd8(",  "rt::rd16(", "rt::rd32(", "rt::rd64(", "rt::rd16r(", "rt::rd32r(",
                                  "rt::wr8(",  "rt::wr16(", "rt::wr32(", "rt::wr64(", "rt::wr16r(", "rt::wr32r("};
const char* const kPairMoves[] = {"rt::psqLoadPair(", "rt::psqStorePair("};

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
}

bool accessesMemory(const std::string& line) {
    for (const char* a : kAccessors)
        if (line.find(a) != std::string::npos) return true;
    for (const char* a : kPairMoves)
        if (line.find(a) != std::string::npos) return true;
    return false;
}

// Every access line's write-back (spill_) as its own: what regs gives for what the line's dirty mark says may
// differ from the context there (all without a mark), but for the CR fields that the known mark names, which are
// written from their compares where they may differ. The marks go.
std::string spillSites(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 4096);
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find('\n', line);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string l = text.substr(line, end - line);
        line = end;
        if (l.find("spill_, ") == std::string::npos) {
            out += l;
            continue;
        }
        std::map<unsigned, std::string> known;
        const size_t open = l.find(kKnownOpen);
        const size_t close = open == std::string::npos ? open : l.find(kKnownClose, open);
        if (close != std::string::npos) {
            std::istringstream fields(l.substr(open + strlen(kKnownOpen), close - open - strlen(kKnownOpen)));
            for (std::string f; std::getline(fields, f, ';');)
                if (const size_t eq = f.find('='); eq != std::string::npos) known[unsigned(std::stoul(f.substr(0, eq)))] = f.substr(eq + 1);
            l.erase(open, close + strlen(kKnownClose) - open);
        }
        Writes dirty{~0u, ~0u, ~0u, false};
        const size_t dOpen = l.find(kDirtyOpen);
        const size_t dClose = dOpen == std::string::npos ? dOpen : l.find(kKnownClose, dOpen);
        if (dClose != std::string::npos) {
            const std::string m = l.substr(dOpen + strlen(kDirtyOpen), dClose - dOpen - strlen(kDirtyOpen));
            const size_t c1 = m.find(','), c2 = m.find(',', c1 + 1);
            dirty.gprs = uint32_t(std::stoul(m, nullptr, 16));
            dirty.fprs = uint32_t(std::stoul(m.substr(c1 + 1), nullptr, 16));
            dirty.others = uint32_t(std::stoul(m.substr(c2 + 1), nullptr, 16));
            l.erase(dOpen, dClose + strlen(kKnownClose) - dOpen);
        }
        Writes held = dirty;
        std::string fromCompares;
        for (const auto& [n, v] : known) {
            if (dirty.others & (1u << n)) fromCompares += "ctx.cr[" + std::to_string(n) + "] = " + v + "; ";
            held.others &= ~(1u << n);
        }
        // The usual site names only its masks (kSite); one that writes fields from compares spells its lambda out.
        char masks[48];
        if (fromCompares.empty())
            snprintf(masks, sizeof masks, "%s(%x,%x,%x)", kSite, held.gprs, held.fprs, held.others);
        else
            snprintf(masks, sizeof masks, "%s(0x%xu, 0x%xu, 0x%xu) ", kWriteBack, held.gprs, held.fprs, held.others);
        const std::string site = fromCompares.empty() ? std::string(masks) : kInlineLambda + std::string(masks) + fromCompares + "}";
        replaceAll(l, "spill_, ", site + ", ");
        out += l;
    }
    return out;
}

// Whether the call at i (its name's first character) is one the register pass brackets with the write-back and
// reload of the held registers.
bool bracketed(const std::string& name) {
    return std::find(std::begin(kKeepsLocals), std::end(kKeepsLocals), name) == std::end(kKeepsLocals);
}

}  // namespace

Writes registerWrites(const std::string& text) {
    Writes w;
    auto index = [&](size_t at, uint32_t* into) {
        size_t k = at;
        unsigned v = 0;
        while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) v = v * 10 + unsigned(text[k++] - '0');
        if (k > at && v < 32 && text.compare(k, 4, "] = ") == 0) *into |= 1u << v;
    };
    auto at = [&](size_t i, const char* t) { return text.compare(i, strlen(t), t) == 0; };
    for (size_t i = text.find("ctx.", 0); i != std::string::npos; i = text.find("ctx.", i + 1)) {
        if (at(i, "ctx.gpr[")) index(i + 8, &w.gprs);
        else if (at(i, "ctx.ps0[") || at(i, "ctx.ps1[")) index(i + 8, &w.fprs);
        else if (at(i, "ctx.cr[")) index(i + 7, &w.others);
        else if (at(i, "ctx.ctr = ") || (i >= 2 && text.compare(i - 2, 2, "--") == 0 && at(i, "ctx.ctr"))) w.others |= Writes::kCtr;
        else if (at(i, "ctx.xerSo = ")) w.others |= Writes::kSo;
        else if (at(i, "ctx.xerCa = ")) w.others |= Writes::kCa;
    }
    w.others &= Writes::kCtr | Writes::kSo | Writes::kCa | 0xFFu;
    for (size_t i = text.find("(ctx"); i != std::string::npos; i = text.find("(ctx", i + 1)) {
        const char after = i + 4 < text.size() ? text[i + 4] : ' ';
        if (after != ',' && after != ')') continue;
        size_t s = i;
        while (s > 0 && identChar(text[s - 1])) --s;
        const std::string name = text.substr(s, i - s);
        // A record bit's compare and the carry forms write field 0 and CA, which the register pass holds (see
        // cacheRegisters): no write-back around them.
        if (name == "rt::rc::record") w.others |= 1u;
        else if (name == "rt::rc::carry" || name == "rt::rc::sraw") w.others |= Writes::kCa;
        else if (s < i && bracketed(name)) w.flushes = true;
    }
    return w;
}

namespace {

// lines with mark put before every memory access's line.
std::string markAccesses(const std::string& lines, const std::string& mark) {
    std::string out;
    for (size_t line = 0; line < lines.size();) {
        size_t end = lines.find('\n', line);
        end = end == std::string::npos ? lines.size() : end + 1;
        std::string l = lines.substr(line, end - line);
        line = end;
        if (accessesMemory(l)) {
            const size_t at = l.find_first_not_of(' ');
            l.insert(at == std::string::npos ? 0 : at, mark);
        }
        out += l;
    }
    return out;
}

// Whether the function ends in the cold paths of its polls: lines "PXXXXXXXX:;" (the loop head's address).
bool hasPollPath(const std::string& fn) {
    for (size_t i = fn.find("\nP"); i != std::string::npos; i = fn.find("\nP", i + 1))
        if (i + 12 <= fn.size() && fn.compare(i + 10, 2, ":;") == 0 &&
            std::all_of(fn.begin() + long(i) + 2, fn.begin() + long(i) + 10, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return true;
    return false;
}

}  // namespace

std::string markDirty(const std::string& lines, const Writes& dirty) {
    char mark[48];
    snprintf(mark, sizeof mark, "%s%x,%x,%x%s ", kDirtyOpen, dirty.gprs, dirty.fprs, dirty.others, kKnownClose);
    return markAccesses(lines, mark);
}

std::string markKnownFields(const std::string& lines, const std::string& fields) {
    return fields.empty() ? lines : markAccesses(lines, std::string(kKnownOpen) + fields + kKnownClose + " ");
}

namespace {

// The shapes of emitted text that rt/recomp_support.h's short macros say again: each "from" is, word for word, what
// its "to" expands to. A hole is $ and a letter: $A a guest address in eight capital hex digits (a label's), $N a
// decimal number, $W an accessor's width (a number, r for the byte-reversed ones), $G, $F and $O a mask in small
// hex digits, $V the rest of a call's arguments, any other a macro argument (balanced parentheses, brackets and
// braces, no comma outside them but in $V, not empty). A hole named twice is the same text both times. The
// shapes go in order, so that a later one can hold what an earlier one made; text of no shape stays as it is.
struct Shape {
    const char* from;
    const char* to;
};
const Shape kShapes[] = {
    // Compares, the held ones (operands in caN_ and cbN_) first.
    {"rt::rc::cmpS(ca$N_, cb$N_, so_)", "CVN_HS($N)"},
    {"rt::rc::cmpU(ca$N_, cb$N_, so_)", "CVN_HU($N)"},
    {"rt::rc::cmpS($X, $Y, so_)", "CVN_CS($X,$Y)"},
    {"rt::rc::cmpU($X, $Y, so_)", "CVN_CU($X,$Y)"},
    {"rt::rc::recordValue(so_, $X)", "CVN_REC($X)"},
    // An access's write-back that also writes CR fields from their compares: each field's, then the whole.
    {"ctx.cr[$N] = CVN_CS($X,$Y);", "CVN_XS($N,$X,$Y)"},
    {"ctx.cr[$N] = CVN_CU($X,$Y);", "CVN_XU($N,$X,$Y)"},
    {"ctx.cr[$N] = CVN_HS($N);", "CVN_XHS($N)"},
    {"ctx.cr[$N] = CVN_HU($N);", "CVN_XHU($N)"},
    {"CVN_SPILL { CVN_WB(0x$Gu, 0x$Fu, 0x$Ou) $K }", "CVN_SK($G,$F,$O,$K)"},
    // Back edges: the fields known at the head, then the poll (its cold path writes the fields it needs first).
    {"{ $M if (rt::rc::irqPending()) [[unlikely]] { $M goto P$A; } goto L$A; }", "CVN_BACK2($A,$M)"},
    {"if (rt::rc::irqPending()) [[unlikely]] { $M goto P$A; } goto L$A;", "CVN_BACK($A,$M)"},
    {"if (rt::rc::irqPending()) [[unlikely]] { goto P$A; } goto L$A;", "CVN_BACK0($A)"},
    // The cold paths of the polls.
    {"{ { CVN_FLUSH rt::safepoint(ctx, 0x$Au); CVN_RELOAD } goto L$A; }", "CVN_SAFE($A)"},
    {"{ { CVN_FLUSH rt::safepoint(ctx, 0x$Au); CVN_RELOAD } if ($C) { goto L$A; } { CVN_FLUSH rt::interpretRest(ctx, 0x$Au); return; } }",
     "CVN_SAFE_IF($A,$C)"},
    // A call that takes the context, between the write-back and the reload of everything held; of a translated
    // function, by its address.
    {"{ CVN_FLUSH $X CVN_RELOAD }", "CVN_AROUND($X)"},
    {"CVN_AROUND(f_$A(ctx);)", "CVN_CALL($A)"},
    // The stack pointer, which stays in the context.
    {"ctx.gpr[1]", "CVN_R1"},
    // The accesses: the usual write-back by its masks, any other as it is.
    {"rt::rd$W(mem_, CVN_S($G,$F,$O), $V)", "CVN_RD($W,$G,$F,$O,$V)"},
    {"rt::wr$W(mem_, CVN_S($G,$F,$O), $V)", "CVN_WR($W,$G,$F,$O,$V)"},
    {"rt::rd$W(mem_, $S, $V)", "CVN_RDX($W,$S,$V)"},
    {"rt::wr$W(mem_, $S, $V)", "CVN_WRX($W,$S,$V)"},
    // Signed compares in branch conditions.
    {"(int32_t($X) == int32_t($Y))", "CVN_EQS($X,$Y)"},
    {"(int32_t($X) < int32_t($Y))", "CVN_LTS($X,$Y)"},
    {"(int32_t($X) > int32_t($Y))", "CVN_GTS($X,$Y)"},
    // A lagging register's double, and a single-precision result into register N.
    {"rt::rc::lazy(fp$N, fs$N, st$N)", "CVN_LAZY($N)"},
    {"{ const double v = double(float($E)); fp$N = v; fq$N = v; fs$N = float(v); }", "CVN_SINGLE($N,$E)"},
    // The write-back and reload of each held register, as the macros of everything held say them.
    {"ctx.gpr[$N] = gr$N;", "CVN_SG($N)"},
    {"gr$N = ctx.gpr[$N];", "CVN_LG($N)"},
    {"ctx.ps0[$N] = fp$N;", "CVN_SP($N)"},
    {"fp$N = ctx.ps0[$N];", "CVN_LP($N)"},
    {"ctx.ps1[$N] = fq$N;", "CVN_SQ($N)"},
    {"fq$N = ctx.ps1[$N];", "CVN_LQ($N)"},
    {"ctx.cr[$N] = cr$N;", "CVN_SC($N)"},
    {"cr$N = ctx.cr[$N];", "CVN_LC($N)"},
    // An access whose address is a local of its own (ea), then the statements that use it.
    {"{ const uint32_t ea = $E; $V }", "CVN_EA($E,$V)"},
    // The word shifts.
    {"{ const uint32_t n = $B & 0x3F; $D = n >= 32 ? 0u : $S << n; }", "CVN_SLW($D,$S,$B)"},
    {"{ const uint32_t n = $B & 0x3F; $D = n >= 32 ? 0u : $S >> n; }", "CVN_SRW($D,$S,$B)"},
};

// A shape's pattern matched against s; holes holds the text of each hole so far.
struct ShapeMatch {
    const std::string& s;
    std::map<char, std::string> holes;

    // Whether pattern p matches s at at; end is where the match ends.
    bool match(const char* p, size_t at, size_t& end) {
        if (*p == 0) {
            end = at;
            return true;
        }
        if (*p != '$') return at < s.size() && s[at] == *p && match(p + 1, at + 1, end);
        const char name = p[1];
        if (const auto h = holes.find(name); h != holes.end())
            return s.compare(at, h->second.size(), h->second) == 0 && match(p + 2, at + h->second.size(), end);
        auto tryEnd = [&](size_t e) {
            holes[name] = s.substr(at, e - at);
            if (match(p + 2, e, end)) return true;
            holes.erase(name);
            return false;
        };
        auto run = [&](auto ok, size_t least, size_t most) {
            size_t e = at;
            while (e < s.size() && e - at < most && ok(s[e])) ++e;
            return e - at >= least && e - at <= most && tryEnd(e);
        };
        if (name == 'A') return run([](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'); }, 8, 8);
        if (name == 'W') {
            size_t e = at;
            while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
            if (e < s.size() && s[e] == 'r') ++e;
            return e > at && std::isdigit(static_cast<unsigned char>(s[at])) && tryEnd(e);
        }
        if (name == 'N') return run([](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }, 1, 10);
        if (name == 'G' || name == 'F' || name == 'O')
            return run([](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); }, 1, 8);
        // A macro argument: the shortest that lets the rest match.
        int depth = 0;
        for (size_t e = at; e < s.size(); ++e) {
            const char c = s[e];
            if (depth == 0 && e > at && tryEnd(e)) return true;
            if (c == '\n' || (depth == 0 && c == ',' && name != 'V') || (c == '/' && e + 1 < s.size() && (s[e + 1] == '/' || s[e + 1] == '*')))
                return false;
            if (c == '(' || c == '[' || c == '{') ++depth;
            else if ((c == ')' || c == ']' || c == '}') && --depth < 0) return false;
        }
        return false;
    }
};

// s with every shape said by its macro.
std::string withShapes(std::string s) {
    for (const Shape& shape : kShapes) {
        const char* hole = strchr(shape.from, '$');
        const std::string lead(shape.from, hole ? size_t(hole - shape.from) : strlen(shape.from));
        std::string out;
        size_t from = 0;
        for (size_t i = s.find(lead); i != std::string::npos; i = s.find(lead, i)) {
            ShapeMatch m{s, {}};
            size_t end = 0;
            if ((identChar(lead[0]) && i > 0 && identChar(s[i - 1])) || !m.match(shape.from, i, end)) {
                ++i;
                continue;
            }
            out.append(s, from, i - from);
            // A macro name right after a word would join it: a space keeps the two apart, as the text had them.
            if (i > 0 && identChar(s[i - 1]) && identChar(shape.to[0])) out += ' ';
            for (const char* t = shape.to; *t; ++t) {
                if (*t != '$') {
                    out += *t;
                } else if (*++t == 'V') {
                    // An accessor's arguments (registers, constants and their sums) without the spaces after
                    // their commas.
                    std::string v = m.holes['V'];
                    replaceAll(v, ", ", ",");
                    out += v;
                } else {
                    out += m.holes[*t];
                }
            }
            from = i = end;
        }
        if (from == 0) continue;
        out.append(s, from, std::string::npos);
        s = std::move(out);
    }
    return s;
}

// The closing parenthesis of the call whose opening one is at open, or npos (across lines).
size_t callEnd(const std::string& s, size_t open) {
    int depth = 0;
    for (size_t i = open; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        else if (s[i] == ')' && --depth == 0) return i;
    }
    return std::string::npos;
}

// The write-backs of the accesses that write CR fields from compares (CVN_SK) that a function says more than
// once, named once ahead of it (#define CVN_K<n>, n counting through the group file) where that is shorter.
std::string nameRepeatedSites(const std::string& text) {
    static const std::string kSk = "CVN_SK(";
    std::string out;
    out.reserve(text.size());
    unsigned next = 0;
    for (size_t from = 0; from < text.size();) {
        // One function: from its "void" line to the next one's.
        size_t to = text.find("\nvoid ", from + 1);
        to = to == std::string::npos ? text.size() : to + 1;
        const std::string fn = text.substr(from, to - from);
        from = to;
        std::map<std::string, unsigned> uses;
        for (size_t i = fn.find(kSk); i != std::string::npos; i = fn.find(kSk, i + 1))
            if (const size_t e = callEnd(fn, i + kSk.size() - 1); e != std::string::npos) ++uses[fn.substr(i, e + 1 - i)];
        std::map<std::string, std::string> names;
        std::string defs;
        for (const auto& [site, n] : uses) {
            const std::string name = "CVN_K" + std::to_string(next);
            const std::string def = "#define " + name + " " + site + "\n";
            if (n < 2 || n * (site.size() - name.size()) <= def.size()) continue;
            ++next;
            names[site] = name;
            defs += def;
        }
        if (names.empty()) {
            out += fn;
            continue;
        }
        out += defs;
        size_t at = 0;
        for (size_t i = fn.find(kSk); i != std::string::npos; i = fn.find(kSk, i)) {
            const size_t e = callEnd(fn, i + kSk.size() - 1);
            if (e == std::string::npos) break;
            const auto name = names.find(fn.substr(i, e + 1 - i));
            if (name == names.end()) {
                i = e + 1;
                continue;
            }
            out.append(fn, at, i - at);
            out += name->second;
            at = i = e + 1;
        }
        out.append(fn, at, std::string::npos);
    }
    return out;
}

}  // namespace

std::string compactGroup(const std::string& text) {
    static const std::string kTrace = "if (rt::g_trace) [[unlikely]] rt::traceEnter(ctx, ";
    std::string out;
    out.reserve(text.size());
    // The macros defined where the text is, and those the text undefines that have not been written out yet: an
    // undefinition is held back until a line other than a definition needs it, and dropped with the definition
    // that follows it when that defines the same body again.
    std::map<std::string, std::string> defined;
    std::vector<std::string> pending;
    auto release = [&] {
        for (const std::string& name : pending) {
            out += "#undef " + name + "\n";
            defined.erase(name);
        }
        pending.clear();
    };
    for (size_t line = 0; line < text.size();) {
        size_t end = text.find('\n', line);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string l = text.substr(line, end - line);
        line = end;
        if (l.compare(0, 7, "#undef ") == 0) {
            std::string name = l.substr(7);
            while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
            if (defined.count(name)) {
                pending.push_back(name);
                continue;
            }
        } else if (l.compare(0, 8, "#define ") == 0) {
            const size_t sp = l.find_first_of(" (", 8);
            const std::string name = l.substr(8, sp - 8);
            const auto was = std::find(pending.begin(), pending.end(), name);
            if (was != pending.end() && defined[name] == l) {
                pending.erase(was);
                continue;
            }
            if (was != pending.end()) {
                out += "#undef " + name + "\n";
                pending.erase(was);
            }
            defined[name] = l;
            out += withShapes(l);
            continue;
        } else if (l != "\n") {
            release();
        }
        if (l.size() > 1 && l[0] == ' ') l.erase(0, l.find_first_not_of(' ') - 1);
        if (!l.empty() && l[0] != '#') l = withShapes(l);
        if (const size_t t = l.find(kTrace); t != std::string::npos) l.replace(t, kTrace.size(), "CVN_ENTER(");
        for (size_t z = l.find("0x0u"); z != std::string::npos; z = l.find("0x0u", z + 1))
            if ((z == 0 || !identChar(l[z - 1])) && (z + 4 >= l.size() || !identChar(l[z + 4]))) l.replace(z, 4, "0u");
        out += l;
    }
    release();
    return nameRepeatedSites(out);
}

std::string cacheRegisters(const std::string& text, uint32_t lazy) {
    std::string fn = text;
    // A record bit's compare goes to field 0 like any other compare, so that field can be held in a local too,
    // and the carry forms write CA where it is held.
    replaceAll(fn, "rt::rc::record(ctx, ", "ctx.cr[0] = rt::rc::recordValue(ctx.xerSo, ");
    replaceAll(fn, "rt::rc::carry(ctx, ", "rt::rc::carry(ctx.xerCa, ");
    replaceAll(fn, "rt::rc::sraw(ctx, ", "rt::rc::sraw(ctx.xerCa, ");
    if (fn.find("rt_setjmp") != std::string::npos || fn.find("curCtx") != std::string::npos ||
        fn.find("&ctx") != std::string::npos)
        return text;
    const size_t bodyAt = fn.find("{\n");
    const size_t last = fn.rfind("}");
    if (bodyAt == std::string::npos || last == std::string::npos || last < bodyAt) return text;
    // The locals are read after the entry trace, which runs before them, and after the float locals' declaration,
    // which the write-back of the registers names.
    size_t entry = bodyAt + 2;
    if (const size_t t = fn.find("rt::traceEnter(ctx", entry); t != std::string::npos && fn.find('\n', t) != std::string::npos &&
        fn.rfind('\n', t) + 1 == entry)
        entry = fn.find('\n', t) + 1;
    if (fn.compare(entry, strlen(kFloatLocals), kFloatLocals) == 0 && fn.find('\n', entry) != std::string::npos)
        entry = fn.find('\n', entry) + 1;

    std::vector<Edit> edits;
    std::set<size_t> tailReturns;
    edits.push_back({entry, 0, std::string("    ") + kReload + "\n"});
    for (size_t i = fn.find("(ctx", entry); i != std::string::npos && i < last; i = fn.find("(ctx", i + 1)) {
        const char after = fn[i + 4];
        if (after != ',' && after != ')') continue;
        size_t s = i;
        while (s > 0 && identChar(fn[s - 1])) --s;
        const std::string name = fn.substr(s, i - s);
        if (name.empty()) return text;
        if (!bracketed(name)) continue;
        const size_t e = closing(fn, i);
        if (e == std::string::npos || fn[e + 1] != ';') return text;
        const std::string call = fn.substr(s, e + 1 - s);
        // "ctx.gpr[N] = call;": the result goes to the register once the context has been read back.
        size_t lhs = s;
        std::string target;
        if (s >= 3 && fn.compare(s - 3, 3, " = ") == 0) {
            size_t b = s - 3;
            if (b == 0 || fn[b - 1] != ']') return text;
            const size_t open = fn.rfind("ctx.gpr[", b);
            if (open == std::string::npos) return text;
            target = fn.substr(open, b - open);
            for (size_t k = open + 8; k + 1 < target.size() + open; ++k)
                if (!std::isdigit(static_cast<unsigned char>(fn[k]))) return text;
            lhs = open;
        }
        if (!statementStart(fn, lhs)) return text;
        // A call that the function returns right after (a tail call, the interpreter taking the rest) leaves the
        // context whole: the write-back before it is all it needs.
        if (target.empty() && fn.compare(e + 1, 9, "; return;") == 0) {
            edits.push_back({s, 0, std::string("{ ") + kFlush + " "});
            edits.push_back({e + 10, 0, " }"});
            tailReturns.insert(e + 3);
            continue;
        }
        if (target.empty()) {
            edits.push_back({s, 0, std::string("{ ") + kFlush + " "});
            edits.push_back({e + 2, 0, std::string(" ") + kReload + " }"});
        } else {
            edits.push_back({lhs, s - lhs, std::string("{ ") + kFlush + " const uint32_t v_ = "});
            edits.push_back({e + 2, 0, std::string(" ") + kReload + " " + target + " = v_; }"});
        }
        (void)call;
    }
    for (size_t line = entry; line < last;) {
        const size_t end = fn.find('\n', line);
        if (end == std::string::npos) break;
        bool cr = false;
        for (const char* t : kTouchesCr) {
            const size_t at = fn.find(t, line);
            cr |= at != std::string::npos && at < end;
        }
        // XER's SO and CA bits are held too: mtxer sets them in the context.
        const size_t xer = fn.find("ctx.setxer(", line);
        const bool so = xer != std::string::npos && xer < end;
        if (cr || so) {
            const std::string l = fn.substr(line, end - line);
            if (l.find("goto") != std::string::npos || l.find("return") != std::string::npos) return text;
        }
        if (cr) {
            edits.push_back({line, 0, kFlushCr});
            edits.push_back({end, 0, kReloadCr});
        }
        if (so) edits.push_back({end, 0, kReloadXer});
        line = end + 1;
    }
    for (size_t i = fn.find("return;", entry); i != std::string::npos && i < last; i = fn.find("return;", i + 1)) {
        if ((i > 0 && identChar(fn[i - 1])) || tailReturns.count(i)) continue;
        edits.push_back({i, 7, std::string("{ ") + kFlush + " return; }"});
    }
    // The end of a function with poll paths is theirs, which leave only by a jump or a return.
    size_t tail = last;
    while (tail > 0 && std::isspace(static_cast<unsigned char>(fn[tail - 1]))) --tail;
    const bool ends = (tail >= 7 && fn.compare(tail - 7, 7, "return;") == 0) || hasPollPath(fn);
    if (!ends) edits.push_back({last, 0, std::string("    ") + kFlush + "\n"});
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    for (size_t k = 1; k < edits.size(); ++k)
        if (edits[k].at < edits[k - 1].at + edits[k - 1].length) return text;
    std::string out;
    size_t from = 0;
    for (const Edit& ed : edits) {
        out.append(fn, from, ed.at - from);
        out += ed.text;
        from = ed.at + ed.length;
    }
    out.append(fn, from, std::string::npos);

    // Register fields to locals; r1 stays in the context, where a page-fault handler finds the stack.
    std::set<unsigned> gprs, fprs0, fprs1, crs;
    bool ctr = false, xerSo = false, xerCa = false, memory = false, spills = false;
    std::string done;
    done.reserve(out.size());
    for (size_t i = 0; i < out.size();) {
        auto field = [&](const char* prefix, std::set<unsigned>& used, const char* local) {
            const size_t n = strlen(prefix);
            if (out.compare(i, n, prefix) != 0) return false;
            size_t k = i + n;
            unsigned v = 0;
            while (k < out.size() && std::isdigit(static_cast<unsigned char>(out[k]))) v = v * 10 + unsigned(out[k++] - '0');
            if (k == i + n || k >= out.size() || out[k] != ']' || v > 31) return false;
            if (local == nullptr) return false;
            used.insert(v);
            char buf[16];
            snprintf(buf, sizeof buf, "%s%u", local, v);
            done += buf;
            i = k + 1;
            return true;
        };
        if (out.compare(i, 8, "ctx.gpr[") == 0) {
            if (out.compare(i, 10, "ctx.gpr[1]") == 0) {
                done += "ctx.gpr[1]";
                i += 10;
                continue;
            }
            if (!field("ctx.gpr[", gprs, "gr")) return text;
            continue;
        }
        if (out.compare(i, 8, "ctx.ps0[") == 0) {
            if (!field("ctx.ps0[", fprs0, "fp")) return text;
            continue;
        }
        if (out.compare(i, 8, "ctx.ps1[") == 0) {
            if (!field("ctx.ps1[", fprs1, "fq")) return text;
            continue;
        }
        if (out.compare(i, 7, "ctx.cr[") == 0) {
            if (!field("ctx.cr[", crs, "cr")) return text;
            continue;
        }
        if (out.compare(i, 7, "ctx.ctr") == 0 && (i + 7 >= out.size() || !identChar(out[i + 7]))) {
            done += "ctr_";
            ctr = true;
            i += 7;
            continue;
        }
        if (out.compare(i, 9, "ctx.xerSo") == 0 && (i + 9 >= out.size() || !identChar(out[i + 9]))) {
            done += "so_";
            xerSo = true;
            i += 9;
            continue;
        }
        if (out.compare(i, 9, "ctx.xerCa") == 0 && (i + 9 >= out.size() || !identChar(out[i + 9]))) {
            done += "ca_";
            xerCa = true;
            i += 9;
            continue;
        }
        if (out.compare(i, 4, "rt::") == 0 && (i == 0 || !identChar(out[i - 1]))) {
            const char* const* a = std::find_if(std::begin(kAccessors), std::end(kAccessors),
                                                [&](const char* t) { return out.compare(i, strlen(t), t) == 0; });
            if (a != std::end(kAccessors)) {
                done += *a;
                done += "mem_, spill_, ";
                memory = spills = true;
                i += strlen(*a);
                continue;
            }
            const char* const* m = std::find_if(std::begin(kPairMoves), std::end(kPairMoves),
                                                [&](const char* t) { return out.compare(i, strlen(t), t) == 0; });
            if (m != std::end(kPairMoves)) {
                done += *m;
                done += "spill_, ";
                spills = true;
                i += strlen(*m);
                continue;
            }
        }
        done += out[i++];
    }

    // Each held field: its local's declaration, its write-back and its reload.
    std::string decl, flush, reload, flushCr, reloadCr, reloadXer;
    std::string declType;
    auto declare = [&](const char* type, const std::string& local) {
        if (declType == type) {
            decl.insert(decl.size() - 2, ", " + local);
            return;
        }
        declType = type;
        decl += std::string(type) + " " + local + "; ";
    };
    auto hold = [&](const char* type, const std::string& local, const std::string& field, std::string& back,
                    std::string& again) {
        declare(type, local);
        back += field + " = " + local + "; ";
        again += local + " = " + field + "; ";
    };
    auto holdAll = [&](const std::set<unsigned>& used, const char* type, const char* local, const char* field,
                       std::string& back, std::string& again) {
        for (unsigned r : used)
            hold(type, local + std::to_string(r), std::string("ctx.") + field + "[" + std::to_string(r) + "]", back,
                 again);
    };
    for (unsigned r = 0; r < 32; ++r)
        if (lazy & (1u << r)) {
            fprs0.insert(r);
            fprs1.insert(r);
            flush += "rt::rc::settle(fp" + std::to_string(r) + ", fq" + std::to_string(r) + ", fs" + std::to_string(r) +
                     ", st" + std::to_string(r) + "); ";
        }
    holdAll(gprs, "uint32_t", "gr", "gpr", flush, reload);
    holdAll(fprs0, "double", "fp", "ps0", flush, reload);
    holdAll(fprs1, "double", "fq", "ps1", flush, reload);
    for (unsigned r = 0; r < 32; ++r)
        if (lazy & (1u << r)) {
            declare("bool", "st" + std::to_string(r));
            reload += "st" + std::to_string(r) + " = false; ";
        }
    holdAll(crs, "uint8_t", "cr", "cr", flushCr, reloadCr);
    flush += flushCr;
    reload += reloadCr;
    if (ctr) hold("uint32_t", "ctr_", "ctx.ctr", flush, reload);
    if (xerSo) hold("uint32_t", "so_", "ctx.xerSo", flush, reloadXer);
    if (xerCa) hold("uint32_t", "ca_", "ctx.xerCa", flush, reloadXer);
    reload += reloadXer;
    // g_base and g_watch: read again wherever the registers are, after everything the function calls.
    if (memory) {
        declare("rt::Held", "mem_");
        reload += "mem_ = rt::held(); ";
    }
    if (decl.empty()) return text;
    // What an access that leaves main memory writes back first (see rt::Held), expanded at each such access off
    // its main-memory path: the fields the other write-backs write, a lagging register's doubles from its float,
    // changing no local, so that the code after the access knows as much of them as before it.
    // Each access gets a lambda of its own that takes the registers by value: taken by reference, every register
    // local would have its address taken and stay in memory on the fast path. The CR fields come apart: where the
    // emitter marked an access with the compares that fields hold there, that access writes those from the
    // compares' operands, so that no field's value is kept for an access that may never leave main memory.
    // The write-back of everything held, as the function's own macro (kWriteBack) of the masks of what to write:
    // each access names only its masks, and the host compiler drops what they leave out before it allocates
    // registers, so that nothing the access does not write has to be kept for it.
    std::string writeBack;
    if (spills) {
        auto put = [](const std::set<unsigned>& used, const char* field, const char* local, const char* mask) {
            if (used.empty()) return std::string();
            std::string idx, vals;
            for (unsigned r : used) {
                idx += (idx.empty() ? "" : ",") + std::to_string(r);
                vals += std::string(", ") + local + std::to_string(r);
            }
            return "rt::rc::put<" + idx + ">(ctx." + field + ", " + mask + vals + "); ";
        };
        writeBack = std::string("#define ") + kWriteBack + "(g, f, o) " + put(gprs, "gpr", "gr", "(g)") +
                    put(fprs0, "ps0", "fp", "(f)") + put(fprs1, "ps1", "fq", "(f)") + put(crs, "cr", "cr", "(o)");
        if (ctr) writeBack += "if ((o) >> 8 & 1) ctx.ctr = ctr_; ";
        if (xerSo) writeBack += "if ((o) >> 9 & 1) ctx.xerSo = so_; ";
        if (xerCa) writeBack += "if ((o) >> 10 & 1) ctx.xerCa = ca_; ";
        // The lagging registers' doubles, written as they are, are then set from their floats where those lead,
        // by one call for all of them (each conversion of its own would be a branch at every access).
        if (lazy) {
            std::string floats, leading;
            for (unsigned r = 0; r < 32; ++r) {
                if (!(lazy & (1u << r))) continue;
                const std::string n = std::to_string(r), dirty = "((f) >> " + n + " & 1)";
                floats += (floats.empty() ? "" : ", ") + dirty + " ? fs" + n + " : 0.f";
                leading += (leading.empty() ? "" : " | ") + dirty + " * uint32_t(st" + n + ") << " + n;
            }
            writeBack += "if ((f) & " + std::to_string(lazy) + "u) { const float f_[] = {" + floats +
                         "}; rt::rc::spillSingles(ctx, " + std::to_string(lazy) + "u, " + leading + ", f_); }";
        }
        writeBack += "\n";
        done = spillSites(done);
    }
    // The whole write-back and reload, which every call, return and poll path repeats, as the function's macros
    // too.
    std::string defs = writeBack, undefs = writeBack.empty() ? "" : std::string("#undef ") + kWriteBack + "\n";
    auto named = [&](const char* name, std::string& text) {
        if (text.size() < 2 * strlen(name)) return;
        defs += std::string("#define ") + name + " " + text + "\n";
        undefs += std::string("#undef ") + name + "\n";
        text = name;
    };
    named(kFlushAll, flush);
    named(kReloadAll, reload);
    const std::pair<const char*, const std::string*> expand[] = {
        {kFlush, &flush}, {kFlushCr, &flushCr}, {kReloadCr, &reloadCr}, {kReloadXer, &reloadXer}};
    std::string result;
    result.reserve(done.size() + 4096);
    bool first = true;
    for (size_t i = 0; i < done.size();) {
        if (done.compare(i, 3, kReload) == 0) {
            if (first) result += decl;
            first = false;
            result += reload;
            i += 3;
            continue;
        }
        const auto* m = std::find_if(std::begin(expand), std::end(expand),
                                     [&](const auto& e) { return done.compare(i, 3, e.first) == 0; });
        if (m != std::end(expand)) {
            result += *m->second;
            i += 3;
        } else {
            result += done[i++];
        }
    }
    if (defs.empty()) return result;
    if (!result.empty() && result.back() != '\n') result += '\n';
    return defs + result + undefs;
}

}  // namespace recomp
