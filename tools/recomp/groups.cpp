// Group planning and file writing for tools/recomp: the functions balanced over the group files by instruction
// count, each written through the emitter, the release record and its checks, the hooks' fallbacks and the report.
#include "tools/recomp/disc_input.h"
#include "tools/recomp/emitter.h"
#include "tools/recomp/regcache.h"

#include <algorithm>
#include <filesystem>

namespace recomp {

namespace {

bool writeFile(const std::string& path, const std::string& text) {
    // Unchanged outputs keep their time stamps so that the build does not compile them again.
    if (FILE* f = fopen(path.c_str(), "rb")) {
        std::string old;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) old.append(buf, n);
        fclose(f);
        if (old == text) return true;
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string cString(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

// What the release record holds, in the order it is written.
struct Tables {
    std::vector<std::pair<uint32_t, std::string>> funcs;  // address, host function
    std::map<uint32_t, std::string> syms;
    std::vector<std::pair<uint32_t, std::string>> orig;   // hooked address, hook name
    std::vector<AddrPair> addrMap;
};

// The rules the runtime's lookups rely on: the function table and the hook tables in ascending address order with
// unique word-aligned addresses, every hook name standing in the names at its address, the address map sorted by
// its USA address (searched by halving) without repeats. An empty string when they hold.
std::string checkTables(const Tables& t) {
    for (size_t i = 0; i < t.funcs.size(); ++i) {
        const uint32_t a = t.funcs[i].first;
        if (a & 3) return fmt("function %08X is not word-aligned", a);
        if (i && a <= t.funcs[i - 1].first) return fmt("function table out of order at %08X", a);
    }
    for (size_t i = 0; i < t.orig.size(); ++i) {
        const auto& [a, name] = t.orig[i];
        if (i && a <= t.orig[i - 1].first) return fmt("hook table out of order at %08X", a);
        auto s = t.syms.find(a);
        if (s == t.syms.end() || s->second != name) return fmt("hook %s at %08X is not named there", name.c_str(), a);
        if (!std::binary_search(t.funcs.begin(), t.funcs.end(), std::pair<uint32_t, std::string>(a, fmt("f_%08X", a))))
            return fmt("hook %s at %08X has no forwarder in the function table", name.c_str(), a);
    }
    std::set<std::string> hookNames;
    for (const auto& [a, name] : t.orig)
        if (!hookNames.insert(name).second) return "hook " + name + " is bound twice";
    for (size_t i = 1; i < t.addrMap.size(); ++i) {
        if (t.addrMap[i].usa == t.addrMap[i - 1].usa) return fmt("address map: USA address %08X twice", t.addrMap[i].usa);
        if (t.addrMap[i].usa < t.addrMap[i - 1].usa) return fmt("address map out of order at USA address %08X", t.addrMap[i].usa);
    }
    return {};
}

}  // namespace

int translate(const Image& img, const Config& cfg, const std::vector<FuncDef>* list, const std::string& outDir,
              int groups, int groupInsns, bool prune, bool progress, bool annotate, bool plain, const std::string& reportPath) {
    Program p;
    p.annotate = annotate;
    p.img = &img;
    p.cfg = cfg;
    if (list) {
        std::map<uint32_t, uint32_t> sizes;
        for (const FuncDef& d : *list) {
            if (!img.inCode(d.address)) {
                fprintf(stderr, "recomp: function %08X (%s) is not in the executable's code\n", d.address, d.name.c_str());
                return 1;
            }
            Func& f = p.funcs[d.address];
            f.start = d.address;
            f.name = d.name.empty() ? fmt("fn_%08X", d.address) : d.name;
            sizes[d.address] = d.size;
        }
        setEnds(p, sizes);
        for (auto& [a, f] : p.funcs) analyse(p, f, nullptr);
    } else {
        discover(p);
        for (auto& [a, f] : p.funcs) analyse(p, f, nullptr);
    }
    for (const Hook& h : cfg.hooks) {
        auto it = p.funcs.find(h.address);
        if (it == p.funcs.end()) {
            fprintf(stderr, "recomp: hook %s at %08X is no function of the list\n", h.name.c_str(), h.address);
            return 1;
        }
        it->second.hook = &h;
    }
    // An instruction that decodes but has no form of ours leaves its function to the interpreter rather than
    // dropping out of the translation unseen.
    for (auto& [a, f] : p.funcs) {
        if (!f.interpWhy.empty()) continue;
        Emitter dry{p, f};
        for (uint32_t pc : f.reached) {
            uint32_t w = 0;
            p.img->word(pc, &w);
            if (!dry.insn(pc, w)) {
                f.interpWhy = fmt("%s at %08X has no translated form", kOpInfo[size_t(decode(w))].name, pc);
                break;
            }
        }
    }

    Tables t;
    for (auto& [a, f] : p.funcs) {
        if (p.translated(a)) t.funcs.push_back({a, fnName(a)});
        if (f.name != fmt("fn_%08X", a)) t.syms[a] = f.name;
    }
    for (const Hook& n : cfg.names) t.syms[n.address] = n.name;
    for (auto& [a, f] : p.funcs) {
        if (!f.hook) continue;
        t.syms[a] = f.hook->name;
        t.orig.push_back({a, f.hook->name});
    }
    t.addrMap = cfg.addrMap;
    if (const std::string bad = checkTables(t); !bad.empty()) {
        fprintf(stderr, "recomp: %s: %s\n", cfg.id.c_str(), bad.c_str());
        return 1;
    }
    const std::string& id = cfg.id;
    std::string report;
    std::string header = "// Generated by tools/recomp for " + id + ": do not edit.\n#pragma once\n\n#include \"rt/recomp_support.h\"\n\n";
    header += "namespace rt {\n";
    std::set<std::string> hookNames;
    for (const Hook& h : cfg.hooks)
        if (hookNames.insert(h.name).second) header += "void hle_" + h.name + "(Ctx& ctx);\n";
    header += "extern const RegionCode g_region_" + id + ";\n}  // namespace rt\n\nnamespace rt::" + id + " {\n";
    for (auto& [a, f] : p.funcs) {
        if (!f.interpWhy.empty()) {
            report += fmt("left to the interpreter: %08X %s (%s)%s\n", a, f.name.c_str(), f.interpWhy.c_str(),
                          f.hook ? ", behind its hook" : "");
            if (!f.hook) continue;
        }
        header += "void " + fnName(a) + "(rt::Ctx& ctx);\n";
        if (f.hook) header += "void " + fnName(a) + "_orig(rt::Ctx& ctx);\n";
        for (uint32_t t : f.externalTargets)
            report += fmt("branch from %08X %s to %08X, no function: through dispatch\n", a, f.name.c_str(), t);
    }
    header += "}  // namespace rt::" + id + "\n";

    // Groups balanced by instruction count: each function, largest first, goes to the group that holds the fewest
    // instructions so far, so that a very large function ends up in a group of its own or nearly so. With
    // groupInsns the count of groups follows from the release's size. A group that holds a function of more than
    // kHugeFunction instructions is compiled at -O1 (the pragma at its top, before any include, so that every
    // function of the file agrees): at -O2 the host compiler's time grows faster than the function's size (4,115
    // instructions took 118 s at -O2, 54 s at -O1).
    // Grouped by instruction count, a function of more than kOwnGroup instructions has a group of its own: such a
    // function alone takes most of the time a group may (1,867 instructions took 54 s at -O2 on a loaded machine,
    // 71 s with the 1,100 instructions of smaller functions the group held besides).
    // A group that holds a function of more than kOwnGroup instructions (and none over kHugeFunction) is compiled
    // without jump threading, the pass whose time grows fastest there (a function of 1,867 instructions: 37.7 s at -O2,
    // 31.1 s without it; the translated code ran as fast).
    constexpr size_t kHugeFunction = 2500, kOwnGroup = 1500;
    uint64_t total = 0, alone = 0;
    size_t own = 0;
    for (auto& [a, f] : p.funcs) {
        const size_t n = f.reached.size() + 1;
        total += n;
        if (groupInsns > 0 && n > kOwnGroup) {
            alone += n;
            ++own;
        }
    }
    if (groupInsns > 0)
        groups = int(std::clamp<uint64_t>(own + (total - alone + uint64_t(groupInsns) - 1) / uint64_t(groupInsns), 1, 4096));
    own = std::min(own, size_t(groups) - 1);
    if (prune) pruneGroups(outDir, cfg.id, groups);
    std::vector<std::pair<size_t, uint32_t>> bySize;
    for (auto& [a, f] : p.funcs) bySize.push_back({f.reached.size() + 1, a});
    std::stable_sort(bySize.begin(), bySize.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<uint64_t> load(static_cast<size_t>(groups));
    std::vector<bool> huge(static_cast<size_t>(groups)), large(static_cast<size_t>(groups));
    std::map<uint32_t, size_t> groupOf;
    size_t placedAlone = 0;
    for (const auto& [n, a] : bySize) {
        // The largest functions first, each into the next group of its own; the rest balanced over the others.
        const size_t g = placedAlone < own ? placedAlone++
                                           : size_t(std::min_element(load.begin() + long(own), load.end()) - load.begin());
        load[g] += n;
        huge[g] = huge[g] || (n > kHugeFunction && p.funcs[a].interpWhy.empty());
        large[g] = large[g] || (n > kOwnGroup && p.funcs[a].interpWhy.empty());
        groupOf[a] = g;
    }
    std::vector<std::string> texts(static_cast<size_t>(groups));
    size_t done = 0;
    for (auto& [a, f] : p.funcs) {
        Emitter e{p, f};
        if (f.hook) {
            e.out += "void " + fnName(a) + "(rt::Ctx& ctx) { rt::hle_" + f.hook->name + "(ctx); }\n\n";
            // Every hook has its untouched body, interpreted where it has no translation: the hooks reach it, and
            // the interpreter tells a hooked function by it.
            if (f.interpWhy.empty()) e.body(a, fnName(a) + "_orig");
            else e.out += "void " + fnName(a) + "_orig(rt::Ctx& ctx) { rt::interpret(ctx, " + K(a) + "); }\n\n";
        } else if (f.interpWhy.empty()) {
            e.body(a, fnName(a));
        }
        texts[groupOf[a]] += e.out;
        if (progress && (++done % 500 == 0 || done == p.funcs.size()))
            fprintf(stderr, "recomp: %zu of %zu functions translated\n", done, p.funcs.size());
    }

    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    bool ok = writeFile(outDir + "/" + id + ".h", header);
    for (int g = 0; g < groups; ++g) {
        std::string t = "// Generated by tools/recomp for " + id + ": do not edit.\n";
        if (huge[size_t(g)]) t += "#pragma GCC optimize(\"O1\")\n";
        else if (large[size_t(g)]) t += "#pragma GCC optimize(\"no-thread-jumps\")\n";
        t += "#include \"" + id + ".h\"\n\n";
        t += "namespace rt::" + id + " {\n\n" + (plain ? texts[size_t(g)] : recomp::compactGroup(texts[size_t(g)])) + "}  // namespace rt::" + id + "\n";
        ok &= writeFile(outDir + fmt("/%s_%02d.cpp", id.c_str(), g), t);
    }

    // The release record: translated functions and forwarders, names, hook tables in address order, code ranges,
    // the address map.
    std::string tab = "// Generated by tools/recomp for " + id + ": do not edit.\n#include \"" + id + ".h\"\n\n";
    tab += "namespace rt::" + id + " {\nconst rt::FuncEntry g_funcTable[] = {\n";
    for (const auto& [a, name] : t.funcs) tab += fmt("    {0x%08Xu, %s},\n", a, name.c_str());
    tab += "    {0, nullptr},\n};\nconst rt::SymEntry g_symNames[] = {\n";
    for (const auto& [a, name] : t.syms) tab += fmt("    {0x%08Xu, %s},\n", a, cString(name).c_str());
    tab += "    {0, nullptr},\n};\nconst rt::OrigEntry g_origTable[] = {\n";
    std::string hle = "const rt::HleOrigEntry g_hleOrig[] = {\n";
    for (const auto& [a, name] : t.orig) {
        tab += fmt("    {0x%08Xu, %s_orig},\n", a, fnName(a).c_str());
        hle += "    {" + cString(name) + ", " + fnName(a) + "_orig},\n";
    }
    tab += "    {0, nullptr},\n};\n" + hle + "    {nullptr, nullptr},\n};\n";
    tab += "const rt::AddrPair g_addrMap[] = {\n";
    for (const AddrPair& m : t.addrMap) tab += fmt("    {0x%08Xu, 0x%08Xu},\n", m.usa, m.local);
    tab += "    {0, 0},\n};\nconst rt::CodeRange g_code[] = {\n";
    for (const Segment& s : img.segments)
        if (s.code && !s.bytes.empty()) tab += fmt("    {0x%08Xu, 0x%08Xu},\n", s.vaddr, uint32_t(s.vaddr + s.bytes.size()));
    tab += "    {0, 0},\n};\n}  // namespace rt::" + id + "\n\n";
    tab += "const rt::RegionCode rt::g_region_" + id + " = {" + cString(id) + ", rt::" + id + "::g_funcTable, " +
           std::to_string(t.funcs.size()) + ", rt::" + id + "::g_symNames, rt::" + id + "::g_origTable, rt::" + id +
           "::g_hleOrig, rt::" + id + "::g_addrMap, " + std::to_string(t.addrMap.size()) + ", rt::" + id + "::g_code};\n";
    ok &= writeFile(outDir + "/" + id + "_tables.cpp", tab);

    // Fallbacks for the hooks: a hook the runtime does not define yet runs the game's own code and says so once. A
    // file of its own, apart from the runtime's declarations of the hooks (some of which never return).
    std::string hooks = "// Generated by tools/recomp for " + id + ": do not edit.\n";
    bool anyWeak = false;
    for (const auto& [a, name] : t.orig) anyWeak |= cfg.weakHooks.count(name) != 0;
    if (anyWeak) {
        hooks += "#include \"rt/log.h\"\n#include \"rt/region.h\"\n\nnamespace rt {\n";
        for (const auto& [a, name] : t.orig)
            if (cfg.weakHooks.count(name)) hooks += "\n[[gnu::weak]] void hle_" + name + "(Ctx& ctx);\nvoid hle_" + name + "(Ctx& ctx) {\n" +
                     "    static const GuestFn orig = origFn(" + cString(name) + ");\n    static bool said = false;\n" +
                     "    if (!said) {\n        said = true;\n        logf(\"recomp\", \"hook " + name +
                     " is not built: running the game's own code\");\n    }\n    orig(ctx);\n}\n";
        hooks += "\n}  // namespace rt\n";
    }
    ok &= writeFile(outDir + "/" + id + "_hooks.cpp", hooks);

    // Code bytes that no function's instructions reach.
    std::set<uint32_t> covered;
    for (auto& [a, f] : p.funcs) covered.insert(f.reached.begin(), f.reached.end());
    uint32_t gapBytes = 0;
    for (const Segment& s : img.segments) {
        if (!s.code) continue;
        const uint32_t end = uint32_t(s.vaddr + (s.bytes.size() & ~size_t(3)));
        for (uint32_t a = s.vaddr; a < end;) {
            if (covered.count(a)) {
                a += 4;
                continue;
            }
            uint32_t b = a;
            while (b < end && !covered.count(b)) b += 4;
            report += fmt("uncovered %08X-%08X (%u bytes)\n", a, b, b - a);
            gapBytes += b - a;
            a = b;
        }
    }
    // Which instruction forms the translated bodies hold, so that tests can tell each form has run translated.
    std::set<std::string> forms;
    for (auto& [a, f] : p.funcs) {
        if (!f.interpWhy.empty()) continue;
        for (uint32_t pc : f.reached) {
            uint32_t w = 0;
            p.img->word(pc, &w);
            forms.insert(kOpInfo[size_t(decode(w))].name);
        }
    }
    report += "translated forms:";
    for (const std::string& name : forms) report += " " + name;
    report += "\n";
    report += fmt("%zu functions, %zu translated, %zu instructions; %u code bytes uncovered\n", p.funcs.size(), t.funcs.size(),
                  covered.size(), gapBytes);
    if (!reportPath.empty()) ok &= writeFile(reportPath, report);
    if (!ok) {
        fprintf(stderr, "recomp: cannot write the output in %s\n", outDir.c_str());
        return 1;
    }
    return 0;
}

}  // namespace recomp
