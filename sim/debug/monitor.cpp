/*
 * Runs the debugger's monitor commands from one table, in which a row gives a command's name,
 * argument form, help text and handler. runMonitor splits the line into name and arguments, finds
 * the row, checks whether arguments are allowed and calls the handler on the board's
 * MonitorTarget. The handlers keep no state here: they check their arguments, call the target and
 * turn the outcome into a MonitorReply. A refusal leaves its handler without the command's name,
 * which runMonitor puts in front.
 */
#include "sim/debug/monitor.h"

#include <algorithm>

#include <fmt/format.h>

#include "sim/io/number.h"

namespace iop {

namespace {

// Takes the text without its newline, since one is added here; replies of several lines fill a
// MonitorReply themselves and end each line on their own.
MonitorReply line(std::string text) { return {true, text + "\n"}; }
MonitorReply refused(std::string text) { return {false, text + "\n"}; }

MonitorReply help(MonitorTarget&, std::string_view) { return {true, monitorHelp()}; }

MonitorReply leds(MonitorTarget& t, std::string_view) { return line(fmt::format("LEDs 0x{:02x}", t.leds())); }

MonitorReply passes(MonitorTarget& t, std::string_view) {
    return line(fmt::format("passes {} complete", t.passes()));
}

MonitorReply summary(MonitorTarget& t, std::string_view) { return line(t.summaryLine()); }

MonitorReply objects(MonitorTarget& t, std::string_view) {
    MonitorReply r;
    for (const MonitorTarget::Object& o : t.objects()) r.text += fmt::format("handle {}: {}\n", o.handle, o.kind);
    return r;
}

MonitorReply fault(MonitorTarget& t, std::string_view args) {
    if (args.empty()) return refused("accepted: fault SPEC, as --fault takes it");
    std::string error;
    if (!t.addFault(std::string(args), error)) return refused(error);
    return line(fmt::format("fault {}: applied from now on", args));
}

MonitorReply faults(MonitorTarget& t, std::string_view) {
    const std::vector<std::string> all = t.faults();
    if (all.empty()) return line("no fault settings");
    MonitorReply r;
    for (const std::string& f : all) r.text += f + "\n";
    return r;
}

MonitorReply save(MonitorTarget& t, std::string_view args) {
    if (args.empty()) return refused("accepted: save FILE");
    std::string error;
    if (!t.saveBoard(std::string(args), error)) return refused(error);
    return line(fmt::format("board saved in {} (iopsim --resume {} runs on from here)", args, args));
}

MonitorReply checkpoint(MonitorTarget& t, std::string_view) {
    std::string error;
    if (!t.checkpoint(error)) return refused(error);
    return line("checkpoint taken: running backwards can return here quickly");
}

MonitorReply trace(MonitorTarget& t, std::string_view args) {
    if (args.empty()) return refused("accepted: trace FILE, or trace off");
    std::string error;
    // An empty path is what ends a trace, so `off` maps to it, and a bare `trace` had to be
    // refused first or it would stop the trace too. A file really called off can be given as
    // ./off.
    const std::string path = args == "off" ? "" : std::string(args);
    if (!t.traceTo(path, error)) return refused(error);
    return line(path.empty() ? "trace off" : fmt::format("tracing to {} from now on", path));
}

MonitorReply count(MonitorTarget& t, std::string_view args) {
    if (args.empty()) {
        const std::string so = t.countSoFar();
        return line(so.empty() ? "no count (count FUNCTION starts one)" : so);
    }
    std::string error;
    if (!t.count(std::string(args), error)) return refused(error);
    return line(fmt::format("counting {} from now on", args));
}

MonitorReply budget(MonitorTarget& t, std::string_view args) {
    if (!args.empty()) {
        uint64_t n = 0;
        // At most --max-instructions' largest: counts stay below 2^53, exact wherever JSON is read.
        constexpr uint64_t kMaxBudget = (uint64_t(1) << 53) - 1;
        if (!parseUnsigned(args, NumberForm::Decimal, kMaxBudget, n) || n == 0)
            return refused(fmt::format("'{}': accepted: a number of instructions from 1 to 2^53 - 1", args));
        std::string error;
        if (!t.extendBudget(n, error)) return refused(error);
    }
    // Reached with and without an argument, so `budget 500` answers with what is left after the
    // extension. The test is for presence, not value: a spent budget still prints 0, and only a
    // board without one gives the other text.
    const std::optional<uint64_t> left = t.budgetLeft();
    return line(left ? fmt::format("instructions left in the budget: {}", *left) : "no instruction budget");
}

MonitorReply profile(MonitorTarget& t, std::string_view args) {
    if (args.empty()) return refused("accepted: profile FILE, or profile reset");
    std::string error;
    // The keyword is tested before the argument is used as a path, so a file of that name has to
    // be given as ./reset.
    if (args == "reset") {
        if (!t.resetProfile(error)) return refused(error);
        return line("profile started again from here");
    }
    if (!t.writeProfile(std::string(args), error)) return refused(error);
    return line(fmt::format("profile so far written to {}", args));
}

// The second column is a rule as well as help text: where it is empty, runMonitor refuses any
// argument. A filled column does not make the argument mandatory, so save and fault check for a
// missing one themselves, while count and budget take its absence as a question.
constexpr MonitorCommand kCommands[] = {
    {"help", "", "this list", help},
    {"leds", "", "the LEDs lit", leds},
    {"passes", "", "the complete passes of doKeyGenTest", passes},
    {"summary", "", "what the end-of-run summary would say now", summary},
    {"objects", "", "the live crypto objects, by handle and kind", objects},
    {"fault", "SPEC", "add a fault setting (as --fault takes it) from now on", fault},
    {"faults", "", "the fault settings", faults},
    {"save", "FILE", "write the board to FILE as --save-at does", save},
    {"checkpoint", "", "with --reverse: a checkpoint here, to run back to", checkpoint},
    {"trace", "FILE|off", "write the trace to FILE from now on, or stop it", trace},
    {"count", "[FUNCTION]", "count FUNCTION's instructions from now on; alone: the count so far", count},
    {"budget", "[N]", "N more instructions for the budget; alone: what is left", budget},
    {"profile", "FILE", "write the profile so far to FILE; profile reset: start it again", profile},
};

}  // namespace

std::span<const MonitorCommand> monitorCommands() { return kCommands; }

// Two passes over the table: the first finds the widest usage, the second pads to it so that the
// help texts line up. The widest is `count [FUNCTION]`, 5 + 1 + 10 = 16 characters, so every help
// text starts after 16 columns and two blanks.
std::string monitorHelp() {
    size_t width = 0;
    for (const MonitorCommand& c : kCommands)
        width = std::max(width, c.name.size() + (c.args.empty() ? 0 : c.args.size() + 1));
    std::string out;
    for (const MonitorCommand& c : kCommands) {
        const std::string usage = c.args.empty() ? std::string(c.name) : fmt::format("{} {}", c.name, c.args);
        out += fmt::format("{:<{}}  {}\n", usage, width, c.help);
    }
    return out;
}

// Only the first blank inside the trimmed line separates: ` save my board ` gives the name save
// and the argument `my board`, inner blank kept. An empty line gives an empty name, which matches
// no row and is refused with the list of commands.
MonitorReply runMonitor(MonitorTarget& target, std::string_view text) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
        return s;
    };
    text = trim(text);
    const size_t space = text.find_first_of(" \t");
    const std::string_view name = text.substr(0, space);
    const std::string_view args = space == std::string_view::npos ? std::string_view() : trim(text.substr(space));
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [&](const MonitorCommand& c) { return c.name == name; });
    if (it == std::end(kCommands))
        return refused(fmt::format("iopsim: monitor {}: no such command; accepted: {}", name.empty() ? "''" : name,
                                   [] {
                                       std::string names;
                                       for (const MonitorCommand& c : kCommands)
                                           names += fmt::format("{}{}", names.empty() ? "" : ", ", c.name);
                                       return names;
                                   }()));
    // A command that takes nothing refuses what it was given rather than ignore it.
    if (it->args.empty() && !args.empty())
        return refused(fmt::format("iopsim: monitor {}: takes no argument (given '{}')", name, args));
    MonitorReply r = it->run(target, args);
    // `budget 0` thus comes back as `iopsim: monitor budget 0: '0': accepted: ...`. The handler's
    // text already ends in a newline, so none is added.
    if (!r.ok) r.text = fmt::format("iopsim: monitor {}{}{}: {}", name, args.empty() ? "" : " ", args, r.text);
    return r;
}

}  // namespace iop
