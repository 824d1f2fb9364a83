// The figures the docs quote in prose are the ones scripts/bench.sh printed into docs/figures.txt.
// A figure is marked by the comment straight after it, naming the figures.txt line it comes from:
//   0.91<!-- figure: board, iv_bug.elf in-process --> ms a pass
// The key must be in exactly one line of figures.txt, and that line must hold the number. An aim in
// performance.md's table that its measured figure misses says so ("missed").
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Whether line holds number as a whole figure (not the "0.9" of "0.91" nor the "91" of "0.91").
bool holdsFigure(const std::string& line, const std::string& number) {
    for (size_t at = line.find(number); at != std::string::npos; at = line.find(number, at + 1)) {
        const auto digitOrPoint = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; };
        const bool before = at > 0 && digitOrPoint(line[at - 1]);
        const size_t end = at + number.size();
        const bool after = end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) ||
                                                 (line[end] == '.' && end + 1 < line.size() &&
                                                  std::isdigit(static_cast<unsigned char>(line[end + 1]))));
        if (!before && !after) return true;
    }
    return false;
}

struct MarkedFigure {
    std::string number, key;
    int line;
};

std::vector<MarkedFigure> markedFigures(const std::string& text) {
    static const std::regex marker(R"((\d[\d,]*(?:\.\d+)?)<!-- figure: (.+?) -->)");
    std::vector<MarkedFigure> out;
    const std::vector<std::string> lines = linesOf(text);
    for (size_t i = 0; i < lines.size(); ++i)
        for (std::sregex_iterator m(lines[i].begin(), lines[i].end(), marker), end; m != end; ++m)
            out.push_back({(*m)[1], (*m)[2], int(i + 1)});
    return out;
}

// Every error in the marked figures of text (named name) against figures.txt's lines.
std::vector<std::string> figureErrors(const std::string& name, const std::string& text,
                                      const std::vector<std::string>& figures) {
    std::vector<std::string> errors;
    for (const MarkedFigure& f : markedFigures(text)) {
        std::vector<const std::string*> found;
        for (const std::string& l : figures)
            if (l.find(f.key) != std::string::npos) found.push_back(&l);
        if (found.size() != 1) {
            errors.push_back(fmt::format("{} line {}: '{}' is in {} lines of figures.txt, accepted: one", name, f.line,
                                         f.key, found.size()));
            continue;
        }
        if (!holdsFigure(*found[0], f.number))
            errors.push_back(fmt::format("{} line {}: {} is not in figures.txt's line '{}'", name, f.line, f.number,
                                         *found[0]));
    }
    return errors;
}

const fs::path kSource = IOP_SOURCE_DIR;

TEST(DocsFigures, EveryMarkedFigureIsTheOneFiguresTxtHolds) {
    const std::vector<std::string> figures = linesOf(slurp(kSource / "docs/figures.txt"));
    ASSERT_FALSE(figures.empty());
    size_t marked = 0;
    std::vector<fs::path> docs = {kSource / "README.md"};
    for (const fs::directory_entry& e : fs::directory_iterator(kSource / "docs"))
        if (e.path().extension() == ".md") docs.push_back(e.path());
    for (const fs::path& doc : docs) {
        const std::string text = slurp(doc);
        marked += markedFigures(text).size();
        for (const std::string& e : figureErrors(doc.filename().string(), text, figures)) ADD_FAILURE() << e;
    }
    EXPECT_GT(marked, 0u) << "no marked figure in the docs";
}

// The check itself, on made-up text: a figure changed by hand, one that is a prefix of the real one,
// a key that names no line or several.
TEST(DocsFigures, AFigureChangedByHandIsFound) {
    const std::vector<std::string> figures = {"board, iv_bug.elf in-process:   0.91   1.99   ms/pass",
                                              "boards   8: scaling 0.89", "boards  15: scaling 0.86"};
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"0.91<!-- figure: board, iv_bug.elf in-process --> ms", true},
        {"1.99<!-- figure: board, iv_bug.elf in-process --> ms", true},
        {"0.92<!-- figure: board, iv_bug.elf in-process --> ms", false},
        {"0.9<!-- figure: board, iv_bug.elf in-process --> ms", false},
        {"91<!-- figure: board, iv_bug.elf in-process --> ms", false},
        {"0.89<!-- figure: boards   8: -->", true},
        {"0.89<!-- figure: boards -->", false},  // two lines
        {"0.89<!-- figure: boards 99 -->", false},
    };
    for (const auto& c : cases) EXPECT_EQ(figureErrors("t", c.text, figures).empty(), c.ok) << c.text;
}

// A row of performance.md's table whose aim ("at most X", "at least X") its measured figure (the
// first number of the Measured cell) misses says "missed" in the aim.
TEST(DocsFigures, AMissedAimSaysSo) {
    static const std::regex row(R"(^\|[^|]*\|[^|]*\| *(\d+(?:\.\d+)?)[^|]*\| *at (most|least) (\d+(?:\.\d+)?)([^|]*)\|)");
    size_t aims = 0;
    for (const std::string& line : linesOf(slurp(kSource / "docs/performance.md"))) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        ++aims;
        const double measured = std::stod(m[1]), aim = std::stod(m[3]);
        const bool missed = m[2] == "most" ? measured > aim : measured < aim;
        EXPECT_EQ(m[4].str().find("missed") != std::string::npos, missed) << line;
    }
    EXPECT_GT(aims, 0u) << "no aim found in performance.md's table";
}

}  // namespace
