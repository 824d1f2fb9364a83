/*
 * Builds the XML as a pugixml tree and returns it as one string. Both reports go through the same
 * local class: open a testsuite, append testcases to it, and at the end write the counts and total
 * time and serialize the tree. Cases land in the testsuite opened last, so one suite has to be
 * finished before the next is opened. For a run, the check records and exit status of a board
 * decide its cases; for a campaign, the outcome of a row does, compared with a baseline if one is
 * given. Names and texts pass through xmlSafe on their way into the tree.
 */
#include "sim/report/junit.h"

#include <map>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "sim/devices/virtual_time.h"
#include "sim/io/exit_status.h"

namespace iop {

namespace {

// Seconds of the board's virtual time: its instructions at the timer's rate.
std::string virtualSeconds(uint64_t instructions) {
    // Six decimals, so kTimerHz instructions give "1.000000" and anything under half a microsecond
    // shows as zero.
    return fmt::format("{:.6f}", double(instructions) / double(kTimerHz));
}

// The counts every testsuite and the testsuites element carry.
struct Counts {
    // tests counts every testcase, whatever its result; the other three are parts of it, and
    // passed cases are what remains.
    unsigned tests = 0, failures = 0, errors = 0, skipped = 0;
    void add(const Counts& o) {
        tests += o.tests;
        failures += o.failures;
        errors += o.errors;
        skipped += o.skipped;
    }
};

// Call suite() before the first testcase(), which writes to the last entry of suites_, and text()
// once at the end: it adds the count attributes to the tree, so a second call would add them
// again.
class Suites {
public:
    explicit Suites(const std::string& name) {
        pugi::xml_node decl = doc_.append_child(pugi::node_declaration);
        decl.append_attribute("version") = "1.0";
        decl.append_attribute("encoding") = "UTF-8";
        root_ = doc_.append_child("testsuites");
        root_.append_attribute("name") = xmlSafe(name).c_str();
    }

    // The element gets its time here but its counts only in text(), once its testcases are known.
    // The returned node is a handle into doc_ and must not be used after this object is gone.
    pugi::xml_node suite(const std::string& name, uint64_t instructions) {
        pugi::xml_node s = root_.append_child("testsuite");
        s.append_attribute("name") = xmlSafe(name).c_str();
        suites_.push_back({s, {}});
        time_ += instructions;
        s.append_attribute("time") = virtualSeconds(instructions).c_str();
        return s;
    }
    // The properties element is made on the first call and put in front of the suite's other
    // children, so it precedes the testcases even if some exist already.
    static void property(pugi::xml_node suite, const std::string& name, const std::string& value) {
        pugi::xml_node props = suite.child("properties");
        if (!props) props = suite.prepend_child("properties");
        pugi::xml_node p = props.append_child("property");
        p.append_attribute("name") = xmlSafe(name).c_str();
        p.append_attribute("value") = xmlSafe(value).c_str();
    }

    enum class Result { Passed, Failure, Error, Skipped };
    // A testcase of the suite made last; message and text go into the result's element.
    pugi::xml_node testcase(const std::string& name, const std::string& classname, std::optional<uint64_t> instructions,
                            Result result, const std::string& message = "", const std::string& type = "",
                            const std::string& text = "") {
        auto& [suite, counts] = suites_.back();
        pugi::xml_node c = suite.append_child("testcase");
        c.append_attribute("name") = xmlSafe(name).c_str();
        c.append_attribute("classname") = xmlSafe(classname).c_str();
        // Without instructions the attribute is left out rather than written as zero: a check has
        // no time of its own, only the board's run has.
        if (instructions) c.append_attribute("time") = virtualSeconds(*instructions).c_str();
        ++counts.tests;
        const char* element = nullptr;
        switch (result) {
        case Result::Passed: break;
        case Result::Failure: element = "failure"; ++counts.failures; break;
        case Result::Error: element = "error"; ++counts.errors; break;
        case Result::Skipped: element = "skipped"; ++counts.skipped; break;
        }
        // A passed case has no result element, so message, type and text given with Passed would
        // be dropped.
        if (element) {
            pugi::xml_node r = c.append_child(element);
            r.append_attribute("message") = xmlSafe(message).c_str();
            if (!type.empty()) r.append_attribute("type") = xmlSafe(type).c_str();
            if (!text.empty()) r.text() = xmlSafe(text).c_str();
        }
        return c;
    }

    std::string text() {
        Counts total;
        for (auto& [suite, counts] : suites_) {
            // Counts lead the attributes, as most readers show them.
            pugi::xml_attribute name = suite.attribute("name");
            // Each insertion lands directly after name and pushes the earlier ones to the right,
            // hence the reverse order: the element ends up with name, tests, failures, errors,
            // skipped, time.
            suite.insert_attribute_after("skipped", name) = counts.skipped;
            suite.insert_attribute_after("errors", name) = counts.errors;
            suite.insert_attribute_after("failures", name) = counts.failures;
            suite.insert_attribute_after("tests", name) = counts.tests;
            total.add(counts);
        }
        root_.append_attribute("tests") = total.tests;
        root_.append_attribute("failures") = total.failures;
        root_.append_attribute("errors") = total.errors;
        root_.append_attribute("skipped") = total.skipped;
        // Converted from the summed instructions, not from the suites' rounded times, so rounding
        // does not add up over many boards.
        root_.append_attribute("time") = virtualSeconds(time_).c_str();
        std::ostringstream out;
        doc_.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
        return out.str();
    }

private:
    pugi::xml_document doc_;
    // root_ and the nodes in suites_ are handles; doc_ owns the elements they point to.
    pugi::xml_node root_;
    std::vector<std::pair<pugi::xml_node, Counts>> suites_;
    uint64_t time_ = 0;
};

std::string where(const CheckRecord::Failure& f) {
    return f.iteration ? fmt::format("pass {}, iteration {}", f.pass, *f.iteration) : fmt::format("pass {}", f.pass);
}

// The testcases of one board: a check each, then the board's stop.
void boardCases(Suites& suites, const JunitBoard& b, const std::string& classname) {
    // outcome is null by default and not checked here: the caller sets it and keeps the
    // BoardOutcome alive during the call.
    const BoardOutcome& o = *b.outcome;
    const RunSummary& s = o.summary;
    bool anyReport = false, anyFailure = false;
    // A pass of its own, since the verdict on the error rule needs to know whether any check
    // reported, including those after it in kChecks.
    for (Check check : kChecks) {
        const CheckRecord& r = o.checks[check];
        anyReport = anyReport || r.reports > 0;
        anyFailure = anyFailure || r.failures > 0;
    }
    for (Check check : kChecks) {
        const CheckRecord& r = o.checks[check];
        if (r.first) {
            // For example "pass 3, iteration 12: <the line>", then "2 of 40 reports of this check
            // failed". The plural follows the total, so a single report reads "1 of 1 report".
            const std::string text = fmt::format("{}: {}\n{} of {} report{} of this check failed", where(*r.first),
                                                 r.first->line, r.failures, r.reports, r.reports == 1 ? "" : "s");
            suites.testcase(checkName(check), classname, std::nullopt, Suites::Result::Failure, r.first->line,
                            "the application reported a failure", text);
        } else if (r.reports == 0 && !(check == Check::ErrorRule && anyReport)) {
            // The error rule watches every tested call: it was at work wherever another check reported.
            suites.testcase(checkName(check), classname, std::nullopt, Suites::Result::Skipped,
                            "the console reported no iteration of this check");
        } else {
            suites.testcase(checkName(check), classname, std::nullopt, Suites::Result::Passed);
        }
    }
    // The stop: an end the run was meant to have passes; a failure the checks did not name (a
    // failure line of another program, LEDs lit) fails; any other stop is an error.
    const std::string details = s.fault ? fmt::format("{} at pc 0x{:08x} in {}", s.fault->message, s.fault->pc,
                                                      s.fault->function)
                                        : "";
    // Tested before the status, so an error text makes the case an error whatever the status is;
    // o.error wins if both are set.
    if (!o.error.empty() || !o.hostError.empty()) {
        suites.testcase("run", classname, s.instructions, Suites::Result::Error,
                        !o.error.empty() ? o.error : o.hostError, exitStatusMeaning(b.status));
    } else if (b.status == kExitFailuresReported && !anyFailure) {
        // No check has a failure to show for this status, so the message is the first failing line
        // kept outside the checks or, without one, the LEDs.
        const CheckRecord& other = o.checks.other();
        const std::string message = other.first ? other.first->line : fmt::format("LEDs 0x{:02x} lit", s.leds);
        const std::string text = other.first ? fmt::format("{}: {}", where(*other.first), other.first->line) : "";
        suites.testcase("run", classname, s.instructions, Suites::Result::Failure, message,
                        exitStatusMeaning(b.status), text);
    } else if (b.status != kExitOk && b.status != kExitFailuresReported) {
        suites.testcase("run", classname, s.instructions, Suites::Result::Error, b.stop,
                        fmt::format("status {}: {}", b.status, exitStatusMeaning(b.status)), details);
    } else {
        // Also reached with kExitFailuresReported when a check above has failed: that case carries
        // the failure already, and failing here too would count it twice.
        suites.testcase("run", classname, s.instructions, Suites::Result::Passed);
    }
}

}  // namespace

// Markup characters such as < and & stay as they are, because pugixml escapes them when it saves;
// escaping them here would do it twice.
std::string xmlSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](uint8_t byte) { out += fmt::format("\\x{:02x}", byte); };
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') escape(c);
            else out.push_back(char(c));
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, continuation bytes 10xxxxxx, the
        // shortest form, no surrogates, nothing above U+10FFFF, and not U+FFFE or U+FFFF.
        const size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        uint32_t cp = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        // The length is checked first, so the loop never reads past the end of a sequence cut
        // short.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const uint8_t cont = uint8_t(text[i + k]);
            valid = (cont & 0xC0) == 0x80;
            // Each continuation byte adds six bits: C3 A9 starts with 0x03 and gives 0x03 << 6 |
            // 0x29 = 0xE9.
            cp = cp << 6 | (cont & 0x3F);
        }
        valid = valid && !(length == 3 && cp < 0x800) && !(length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
                !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF;
        if (!valid) {
            // Only the lead byte is escaped and the scan resumes at the next one, so a good
            // character after a broken lead survives: C3 41 becomes "\xc3A".
            escape(c);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string runJunit(const std::string& name, const std::vector<JunitBoard>& boards, bool several) {
    Suites suites(name);
    for (const JunitBoard& b : boards) {
        const BoardOutcome& o = *b.outcome;
        pugi::xml_node suite =
            suites.suite(several ? fmt::format("{} board {}", name, o.index) : name, o.summary.instructions);
        Suites::property(suite, "seed", fmt::format("0x{:x}", o.seed));
        Suites::property(suite, "passes", std::to_string(o.summary.passes));
        Suites::property(suite, "failure lines", std::to_string(o.failures));
        Suites::property(suite, "instructions", std::to_string(o.summary.instructions));
        Suites::property(suite, "stop", b.stop);
        Suites::property(suite, "status", std::to_string(b.status));
        // Must follow suite() for the same board, as the cases go to the newest testsuite. With
        // several boards, board 3 of iv_bug gets the suite "iv_bug board 3" and the classname
        // "iv_bug.board3".
        boardCases(suites, b, several ? fmt::format("{}.board{}", name, o.index) : name);
    }
    return suites.text();
}

std::string campaignJunit(const std::string& name, const CampaignResult& result, const BaselineComparison* baseline) {
    Suites suites(name + " campaign");
    // Summed ahead of the rows' cases because suite() writes the time as it makes the element.
    uint64_t instructions = 0;
    for (const CampaignRow& r : result.rows) instructions += r.summary.instructions;
    pugi::xml_node suite = suites.suite(name + " campaign", instructions);
    Suites::property(suite, "faults", std::to_string(result.rows.size()));
    if (baseline) Suites::property(suite, "baseline", baseline->path);
    using Result = Suites::Result;
    for (size_t i = 0; i < result.rows.size(); ++i) {
        const CampaignRow& r = result.rows[i];
        const std::string outcome = rowOutcomeName(r);
        const std::string text = r.outcomeText();
        const std::string first = r.firstLine ? fmt::format("console line {}: {}", r.firstLine, r.firstLineText) : "";
        const uint64_t time = r.summary.instructions;
        pugi::xml_node c;
        // A row with an error is reported as such before any comparison, so it never counts as a
        // changed outcome.
        if (!r.error.empty()) {
            c = suites.testcase(r.setting, r.where, time, Result::Error, r.error, "not run");
        } else if (baseline) {
            // expected runs parallel to result.rows and needs an entry for each row, in the same
            // order; an empty entry means the baseline does not have that fault.
            const std::string& expected = baseline->expected[i];
            if (expected != outcome)
                c = suites.testcase(r.setting, r.where, time, Result::Failure,
                                    expected.empty() ? fmt::format("{}: not in the baseline", outcome)
                                                     : fmt::format("{}: the baseline expects {}", outcome, expected),
                                    "outcome changed", text);
            else if (r.gap())
                c = suites.testcase(r.setting, r.where, time, Result::Skipped, "unnoticed: a gap the baseline records");
            else if (r.outcome == OutcomeKind::UnnoticedExpected || r.outcome == OutcomeKind::NotApplied)
                c = suites.testcase(r.setting, r.where, time, Result::Skipped, text);
            else
                c = suites.testcase(r.setting, r.where, time, Result::Passed);
        } else if (r.gap()) {
            // With no baseline to record it as known, a gap is a failure here; above, the same gap
            // is only skipped when the baseline expects it.
            c = suites.testcase(r.setting, r.where, time, Result::Failure, "unnoticed: a gap of the checks",
                                "unnoticed");
        } else if (r.outcome == OutcomeKind::UnnoticedExpected || r.outcome == OutcomeKind::NotApplied) {
            c = suites.testcase(r.setting, r.where, time, Result::Skipped, text);
        } else {
            c = suites.testcase(r.setting, r.where, time, Result::Passed);
        }
        // What caught it, for a reader of a passed case.
        if (r.error.empty()) c.append_child("system-out").text() = xmlSafe(first.empty() ? text : text + "\n" + first).c_str();
    }
    // Entries whose fault is not in this campaign have no row, so the loop above cannot reach
    // them. They are added as failures without a time, and count in tests but not in the "faults"
    // property.
    if (baseline)
        for (const BaselineChange& ch : baseline->changes)
            if (ch.now.empty())
                suites.testcase(ch.setting, "(not in this set)", std::nullopt, Result::Failure,
                                fmt::format("in the baseline ({}), not in this campaign's set", ch.expected),
                                "outcome changed");
    return suites.text();
}

}  // namespace iop
