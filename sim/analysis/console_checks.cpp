#include "sim/analysis/console_checks.h"

#include <charconv>

#include <fmt/format.h>

namespace iop {

// The N of a line ending "iter = N".
std::optional<uint32_t> iterationOf(std::string_view text) {
    // The last marker counts, and everything after its 7 characters must be a number: "iter = 3"
    // gives 3, "iter = 3 ok" gives nothing.
    const size_t at = text.rfind("iter = ");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(at + 7);
    uint32_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

bool isFailureLine(std::string_view line) {
    // The search is case-sensitive, so "PPC fail" needs its own test.
    return line.find("FAIL") != std::string_view::npos || line.find("PPC fail") != std::string_view::npos;
}

bool isNotableLine(std::string_view line) {
    if (isFailureLine(line) || line.rfind("exit(", 0) == 0) return true;
    const size_t err = line.find("err = ");
    if (err == std::string_view::npos) return false;
    // Only the first character of the value is looked at: "err = -1017" is notable, "err = 0" is
    // not.
    const std::string_view value = line.substr(err + 6);
    return !value.empty() && value[0] != '0';
}

const char* checkName(Check check) {
    switch (check) {
    case Check::ImportedKeys: return "imported keys";
    case Check::GeneratedKeys: return "generated keys";
    case Check::KnownAnswer: return "known answer";
    case Check::ErrorRule: return "error rule";
    }
    return "?";
}

LinePlace ConsoleChecks::line(std::string_view text, uint64_t pass) {
    LinePlace place{pass, std::nullopt};
    // The iteration after the last one a check reported in this pass (the first, in a new pass).
    auto next = [pass](const Last& last) -> uint32_t {
        // After iteration 2 of this pass the answer is 3; if the last report was in another pass
        // or had no number, it is 0.
        return last.pass == pass && last.iteration ? *last.iteration + 1 : 0;
    };
    std::optional<Check> check;
    const bool verdict = has(text, "PASS") || has(text, "FAIL");
    if (verdict && has(text, "imported keys")) {
        check = Check::ImportedKeys;
        place.iteration = iterationOf(text);
        imported_ = {pass, place.iteration};
    } else if (verdict && has(text, "generated keys")) {
        check = Check::GeneratedKeys;
        place.iteration = iterationOf(text);
        // Each iteration compares the known answer before the two ciphertexts; a "PPC fail" of this
        // very iteration has counted that comparison already.
        const Last here{pass, place.iteration};
        if (!(knownAnswerFailed_ && knownAnswerFailed_->pass == pass && knownAnswerFailed_->iteration == here.iteration))
            ++records_[size_t(Check::KnownAnswer)].reports;
        // Cleared after every generated-keys verdict, so an old "PPC fail" cannot hold back a
        // later count.
        knownAnswerFailed_.reset();
        generated_ = here;
    } else if (text == "PPC fail") {
        check = Check::KnownAnswer;
        // "PPC fail" comes before the generated-keys line of its own iteration, hence one after
        // the last reported.
        place.iteration = next(generated_);
        knownAnswerFailed_ = Last{pass, place.iteration};
    } else if (text == "FAIL: error in ZEPC call") {
        check = Check::ErrorRule;
    } else if (text.starts_with("after gen cert err = ")) {
        // Only the place is worked out here; check stays empty, so the line is not counted unless
        // it is also a failure line.
        place.iteration = next(imported_);
    }
    if (!check && !isFailureLine(text)) return place;
    CheckRecord& r = check ? records_[size_t(*check)] : other_;
    ++r.reports;
    if (isFailureLine(text)) {
        ++r.failures;
        // Later failures raise the count but leave the first one's text and place as they are.
        if (!r.first) r.first = CheckRecord::Failure{std::string(text), pass, place.iteration};
    }
    return place;
}

std::string placePrefix(const LinePlace& place) {
    return place.iteration ? fmt::format("pass {}, iter {}: ", place.pass, *place.iteration)
                           : fmt::format("pass {}: ", place.pass);
}

}  // namespace iop
