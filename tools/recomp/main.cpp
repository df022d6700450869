// recomp: translates the guest functions of a DOL or ELF into C++ functions rt::<ID>::f_XXXXXXXX(rt::Ctx&) and
// the release record that lists them; for the build (cmake/Recomp.cmake) and our guest test programs. The command
// line and its driver: the image, the function list and the configuration read, then the translation.
#include "tools/recomp/disc_input.h"
#include "tools/recomp/image.h"
#include "tools/recomp/recomp_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Reads the command line and drives one run: load the image, write its function list if asked,
// gather function names, read the configuration with them, then translate. The order matters,
// since the configuration may give addresses by name and those names come from the function list
// and the image's symbols. Asking for a disc's id ends the run early, and so does having no
// configuration. The exit code is 2 for a command line that cannot be used and 1 when reading or
// writing fails; otherwise a translation's own result is returned.
int main(int argc, char** argv) {
    std::string image, functions, writeFunctions, config, out, report, disc, release;
    std::vector<recomp::ModuleArg> modules;
    bool discoverMode = false, discId = false, progress = false, annotate = false, plain = false;
    // A groupInsns of 0 means that groups is used as given; above 0, translate works out the
    // number of groups from the instruction count instead.
    int groups = 4, groupInsns = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument whatever it looks like and moves i past it. At the end of the
        // line it gives an empty string, which for a path is the same as not giving the option.
        auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--image") image = val();
        else if (a == "--functions") functions = val();
        else if (a == "--write-functions") writeFunctions = val();
        else if (a == "--config") config = val();
        else if (a == "--out") out = val();
        else if (a == "--report") report = val();
        else if (a == "--groups") groups = std::clamp(atoi(val().c_str()), 1, 256);
        else if (a == "--group-insns") groupInsns = std::max(atoi(val().c_str()), 1);
        else if (a == "--progress") progress = true;
        else if (a == "--annotate") annotate = true;
        // The group files as the passes write them, before the text is made compact: to compare with.
        else if (a == "--plain") plain = true;
        else if (a == "--discover") discoverMode = true;
        else if (a == "--disc") disc = val();
        else if (a == "--release") release = val();
        else if (a == "--disc-id") discId = true;
        else if (a == "--module") {
            std::string err;
            auto m = recomp::parseModuleArg(val(), &err);
            if (!m) {
                fprintf(stderr, "recomp: %s\n", err.c_str());
                return 2;
            }
            modules.push_back(*m);
        } else {
            fprintf(stderr,
                    "usage: recomp --image FILE [--write-functions LIST] [--functions LIST | --discover] --config CFG "
                    "--out DIR [--groups N | --group-insns N] [--progress] [--annotate] [--plain] [--report FILE]\n"
                    "       recomp --disc IMAGE --release config/<ID> [--module DISCPATH@ADDR]... --out DIR [--groups N | "
                    "--group-insns N] [--progress] [--report FILE]\n"
                    "       recomp --disc IMAGE --disc-id\n");
            return 2;
        }
    }
    // This comes before the check for --release, because the id is asked for with the disc alone.
    if (discId) {
        std::string err;
        const auto id = recomp::discGameId(disc, &err);
        if (!id) fprintf(stderr, "recomp: %s\n", err.c_str());
        else printf("%s\n", id->c_str());
        return id ? 0 : 1;
    }
    if (!disc.empty() && release.empty()) {
        fprintf(stderr, "recomp: --disc needs --release, the release's folder (config/<ID>)\n");
        return 2;
    }
    // A disc has no function list: its functions are found.
    if (!disc.empty()) discoverMode = true;
    // A configuration named outright wins over the release folder's.
    if (!release.empty() && config.empty()) config = recomp::releaseConfigPath(release);
    std::string err;
    // With a disc given, --image is not looked at.
    auto img = disc.empty() ? recomp::readImage(image, &err) : recomp::readDiscImage(disc, release, modules, &err);
    if (!img) {
        fprintf(stderr, "recomp: %s\n", err.c_str());
        return 1;
    }
    // Done before any configuration is needed, so a list can be made from an ELF alone.
    if (!writeFunctions.empty() && !recomp::writeFunctionList(writeFunctions, *img)) {
        fprintf(stderr, "recomp: cannot write %s\n", writeFunctions.c_str());
        return 1;
    }
    // Without a configuration there is nothing to translate: the run succeeded if it was for
    // writing the list, and otherwise the command line was incomplete.
    if (config.empty()) return writeFunctions.empty() ? 2 : 0;
    std::optional<std::vector<recomp::FuncDef>> list;
    std::map<std::string, uint32_t> names;
    // Discovery overrides --functions: list then stays empty and translate gets a null pointer,
    // which makes it find the functions itself. The same happens when neither option is given.
    if (!functions.empty() && !discoverMode) {
        list = recomp::readFunctionList(functions, &err);
        if (!list) {
            fprintf(stderr, "recomp: %s\n", err.c_str());
            return 1;
        }
        for (const recomp::FuncDef& d : *list)
            if (!d.name.empty()) names[d.name] = d.address;
    }
    // emplace does not replace, so the list's names win: with main at 80003100 in the list and
    // 80003200 in the symbols, the configuration's main is 80003100.
    for (const recomp::Image::Sym& s : img->funcSyms) names.emplace(s.name, s.address);
    auto cfg = recomp::readConfig(config, names, &err);
    if (!cfg) {
        fprintf(stderr, "recomp: %s\n", err.c_str());
        return 1;
    }
    // Checked only now because a run that just writes the function list needs no output folder.
    if (out.empty()) {
        fprintf(stderr, "recomp: no --out folder\n");
        return 2;
    }
    // The flag taken from disc is translate's prune, so pruneGroups runs for disc input only.
    return recomp::translate(*img, *cfg, list ? &*list : nullptr, out, groups, groupInsns, !disc.empty(), progress, annotate, plain, report);
}
