/*
 * Turns a collected guest profile and a few facts about its run into text, either in callgrind's
 * format or as folded stacks, and writes it to an open stream. The whole text is built in memory
 * and handed over in a single write, so the two formatters deal with no I/O errors and
 * writeProfile alone reports them.
 */
#include "sim/analysis/profile_format.h"

#include <fmt/format.h>

namespace iop {

namespace {

// The order has to match the events line of the callgrind header: Ir, Host, Dev.
std::string costs(const ProfileCost& c) { return fmt::format("{} {} {}", c[0], c[1], c[2]); }

std::string fileName(const Profile& p, uint32_t file) {
    return file < p.files.size() ? p.files[file] : "???";
}

// One block a function: its lines in the file (fi= where a line lies in another file, inlined),
// then its calls, each at its call site's line with the callees' inclusive costs.
std::string callgrind(const Profile& p, const ProfileRun& run) {
    std::string out = fmt::format(
        "# callgrind format\nversion: 1\ncreator: iopsim\ncmd: {}\npart: 1\ndesc: Stop: {}\n", run.program, run.stop);
    if (run.partial) out += "desc: Partial: the run was cut short; this is what ran until then\n";
    if (p.depthLimited) out += "desc: Note: the call stack reached its depth limit; deeper calls are merged\n";
    out += "positions: line\n"
           "event: Ir : Guest instructions\n"
           "event: Host : Host calls (kernel services, semihosting: no guest instructions)\n"
           "event: Dev : Device accesses\n"
           "events: Ir Host Dev\n";
    out += fmt::format("summary: {}\n", costs(p.total));
    // Groups the calls by caller in one pass, so that each function block finds its own without a
    // search. The pointers refer into p.calls, and a caller index must be below functions.size().
    std::vector<std::vector<const Profile::Call*>> callsOf(p.functions.size());
    for (const Profile::Call& c : p.calls) callsOf[c.caller].push_back(&c);
    for (size_t i = 0; i < p.functions.size(); ++i) {
        const Profile::Function& f = p.functions[i];
        const std::string home = f.file.empty() ? "???" : f.file;
        out += fmt::format("\nfl={}\nfn={}\n", home, f.name);
        std::string current = home;
        // Emits a file line only on a change: with home a.c, costs in a.c, b.h, b.h, a.c give
        // nothing, fi=b.h, nothing, fe=a.c.
        auto at = [&](const std::string& file) {
            if (file == current) return;
            out += fmt::format("{}={}\n", file == home ? "fe" : "fi", file);
            current = file;
        };
        for (const Profile::Function::LineCost& l : f.lines) {
            at(l.file == CoverageMap::kNone ? home : fileName(p, l.file));
            out += fmt::format("{} {}\n", l.line, costs(l.cost));
        }
        for (const Profile::Call* c : callsOf[i]) {
            at(c->siteFile == CoverageMap::kNone ? home : fileName(p, c->siteFile));
            const Profile::Function& callee = p.functions[c->callee];
            // The calls= line holds the count and the callee's line; the cost line that follows
            // belongs to it and starts with the call site's line.
            out += fmt::format("cfi={}\ncfn={}\ncalls={} {}\n{} {}\n", callee.file.empty() ? "???" : callee.file,
                               callee.name, c->calls, callee.line, c->siteLine, costs(c->inclusive));
        }
    }
    out += fmt::format("\ntotals: {}\n", costs(p.total));
    return out;
}

std::string folded(const Profile& p, const ProfileRun& run) {
    std::string out;
    if (run.partial) out += fmt::format("# partial profile: the run stopped early ({})\n", run.stop);
    for (const auto& [stack, n] : p.stacks) out += fmt::format("{} {}\n", stack, n);
    return out;
}

}  // namespace

std::optional<ProfileFormat> parseProfileFormat(const std::string& text) {
    if (text == "callgrind") return ProfileFormat::Callgrind;
    if (text == "folded") return ProfileFormat::Folded;
    return std::nullopt;
}

bool writeProfile(const Profile& profile, const ProfileRun& run, ProfileFormat format, std::FILE* out) {
    const std::string text = format == ProfileFormat::Callgrind ? callgrind(profile, run) : folded(profile, run);
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Flushing comes first, so that an error which shows only when buffered data goes out, such as
    // a full disk, still reaches the result.
    return std::fflush(out) == 0 && written && !std::ferror(out);
}

}  // namespace iop
