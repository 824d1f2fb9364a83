// The samples README.md and every guide in docs/ show are what iopsim prints. A fenced block
// preceded by a line
//   <!-- checked: STREAM of COMMAND[; status N][; masked: WORD...] -->
// is compared with that stream (stdout, stderr or trace) of COMMAND run now. COMMAND is
// "iopsim ARGS" or "the command above" (the last build/sim/iopsim line of a sh block before it);
// ELF names are the build's (iv_bug.elf is the application, any other NAME.elf a target program),
// so are the service libraries' (libzepc-example.so, ...), and FILE is the trace file. STREAM "gdb session" runs iopsim --gdb with ARGS and gdb-multiarch in
// batch mode on the block's "(gdb) COMMAND" lines (a "# comment" after one is the reader's), and
// compares GDB's output, source paths relative to the checkout; STREAM "callgrind_annotate" runs
// iopsim with ARGS, then callgrind_annotate --inclusive=yes --auto=no on FILE, and compares its
// output, source paths relative to the checkout and FILE named iv_bug.callgrind. In a sample, a line "..." stands for
// any number of lines; the process's memory, and the figure after each masked WORD (figures that
// depend on the host's speed), are not compared. Everything else, instruction counts included, must
// be exact.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "board_harness.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

struct Sample {
    int line = 0;                   // of the marker in README.md
    std::string file;               // README.md or docs/GUIDE.md
    std::string stream;             // stdout, stderr, trace or gdb session
    std::vector<std::string> args;  // iopsim's, as written
    int status = -1;                // -1: not stated
    std::vector<std::string> masked;
    std::vector<std::string> expected;
    std::vector<std::string> gdbCommands;  // for a gdb session
};

// "(gdb) stepi       # the trap word" -> "stepi"; empty for a line that is no command.
std::string gdbCommand(const std::string& line) {
    if (!line.starts_with("(gdb) ")) return "";
    std::string c = line.substr(6);
    if (const size_t hash = c.find("  #"); hash != std::string::npos) c = c.substr(0, hash);
    while (!c.empty() && c.back() == ' ') c.pop_back();
    return c;
}

std::vector<Sample> readSamples(const std::string& name, std::vector<std::string>& errors) {
    const std::vector<std::string> lines = linesOf(slurp(std::string(IOP_SOURCE_DIR) + "/" + name));
    const std::regex marker(R"(^<!-- checked: (stdout|stderr|trace|gdb session|callgrind_annotate) of (.*?) -->$)");
    std::vector<Sample> samples;
    std::string lastCommand;  // the last iopsim command shown in a sh block
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "```sh") {
            for (++i; i < lines.size() && lines[i] != "```"; ++i)
                if (lines[i].starts_with("build/sim/iopsim ")) lastCommand = lines[i].substr(lines[i].find(' ') + 1);
            continue;
        }
        std::smatch m;
        if (!std::regex_match(lines[i], m, marker)) {
            if (lines[i].starts_with("<!-- checked"))
                errors.push_back(fmt::format("{} line {}: malformed marker", name, i + 1));
            continue;
        }
        Sample s;
        s.file = name;
        s.line = int(i + 1);
        s.stream = m[1];
        std::vector<std::string> parts;
        std::string rest = m[2];
        for (size_t semi; (semi = rest.find("; ")) != std::string::npos; rest = rest.substr(semi + 2))
            parts.push_back(rest.substr(0, semi));
        parts.push_back(rest);
        if (parts[0] == "the command above") {
            if (lastCommand.empty()) errors.push_back(fmt::format("{} line {}: no command above", name, s.line));
            s.args = wordsOf(lastCommand);
        } else if (parts[0].starts_with("iopsim ")) {
            s.args = wordsOf(parts[0].substr(7));
        } else {
            errors.push_back(fmt::format("{} line {}: the command is neither \"iopsim ARGS\" nor \"the command above\"",
                                         name, s.line));
        }
        for (size_t p = 1; p < parts.size(); ++p) {
            if (parts[p].starts_with("status "))
                s.status = std::stoi(parts[p].substr(7));
            else if (parts[p].starts_with("masked: "))
                s.masked = wordsOf(parts[p].substr(8));
            else
                errors.push_back(fmt::format("{} line {}: unknown setting '{}'", name, s.line, parts[p]));
        }
        if (i + 1 >= lines.size() || !lines[i + 1].starts_with("```")) {
            errors.push_back(fmt::format("{} line {}: the marker is not followed by a fenced block", name, s.line));
            continue;
        }
        for (i += 2; i < lines.size() && lines[i] != "```"; ++i) {
            const std::string command = gdbCommand(lines[i]);
            if (s.stream == "gdb session" && !command.empty()) {
                s.gdbCommands.push_back(command);
                s.expected.push_back("(gdb) " + command);
            } else {
                s.expected.push_back(lines[i]);
            }
        }
        samples.push_back(std::move(s));
    }
    return samples;
}

// The figures a sample does not fix: the process's memory, and the number after each masked word.
std::string masked(std::string line, const std::vector<std::string>& words) {
    static const std::regex memory(R"(memory \d+(\.\d+)? [KMG]iB)");
    line = std::regex_replace(line, memory, "memory <size>");
    for (const std::string& w : words) line = std::regex_replace(line, std::regex("\\b" + w + " \\d+"), w + " <n>");
    return line;
}

// Whether the lines match the sample, "..." matching any number of lines.
bool matches(const std::vector<std::string>& sample, size_t s, const std::vector<std::string>& got, size_t g) {
    if (s == sample.size()) return g == got.size();
    if (sample[s] == "...") {
        for (size_t k = g; k <= got.size(); ++k)
            if (matches(sample, s + 1, got, k)) return true;
        return false;
    }
    return g < got.size() && sample[s] == got[g] && matches(sample, s + 1, got, g + 1);
}

// Where the sample stops matching, for the failure message: the longest matched prefix of it.
std::string firstMismatch(const std::vector<std::string>& sample, const std::vector<std::string>& got) {
    size_t g = 0;
    for (size_t s = 0; s < sample.size(); ++s) {
        if (sample[s] == "...") {
            if (s + 1 == sample.size()) return "";
            while (g < got.size() && got[g] != sample[s + 1]) ++g;
            continue;
        }
        if (g >= got.size()) return fmt::format("sample line {} '{}': the output ended", s + 1, sample[s]);
        if (got[g] != sample[s])
            return fmt::format("sample line {} '{}': the output has '{}' (its line {})", s + 1, sample[s], got[g], g + 1);
        ++g;
    }
    return g < got.size() ? fmt::format("the output goes on with '{}' (its line {})", got[g], g + 1) : "";
}

// The exit status, or -1 when the program did not exit by itself within the deadline.
int waitFor(pid_t pid) { return waitChild(pid, std::chrono::seconds(120)); }

// A program on PATH with standard input empty and its outputs in files (err may be out).
pid_t spawn(std::vector<std::string> argv, const fs::path& out, const fs::path& err) {
    return spawnChild(std::move(argv), {.out = out, .err = err, .searchPath = true});
}

class ReadmeSamples : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        dir = fs::path(::testing::TempDir()) / fmt::format("readme_samples_{}", getpid());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string resolve(const std::string& arg) const {
        if (arg == "FILE") return (dir / "trace").string();
        if (arg.ends_with(".elf")) {
            const std::string name = fs::path(arg).stem().string();
            return name == "iv_bug" ? applicationElf() : targetElf(name);
        }
        if (arg.ends_with(".so"))
            for (const fs::path library : {IOP_SERVICE_BUILTIN, IOP_SERVICE_EXAMPLE, IOP_SERVICE_EXAMPLE_FIXED})
                if (library.filename() == fs::path(arg).filename()) return library.string();
        return arg;
    }

    std::vector<std::string> iopsimArgs(const Sample& sample, bool underGdb) const {
        std::vector<std::string> argv = {IOPSIM_PATH};
        if (underGdb) argv.insert(argv.end(), {"--gdb", "0"});
        for (const std::string& a : sample.args) argv.push_back(resolve(a));
        return argv;
    }

    // iopsim's exit status; its outputs, or GDB's, in the file named after the sample's stream.
    int run(const Sample& sample) {
        if (sample.stream == "callgrind_annotate") {
            const int status = waitFor(spawn(iopsimArgs(sample, false), dir / "stdout", dir / "stderr"));
            const fs::path out = dir / sample.stream;
            EXPECT_EQ(waitFor(spawn({"callgrind_annotate", "--inclusive=yes", "--auto=no", resolve("FILE")}, out, out)),
                      0)
                << slurp(out);
            std::string text = slurp(out);
            for (const auto& [from, to] : {std::pair{std::string(IOP_SOURCE_DIR) + "/", std::string()},
                                           std::pair{resolve("FILE"), std::string("iv_bug.callgrind")}})
                for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
            std::ofstream(out, std::ios::binary | std::ios::trunc) << text;
            return status;
        }
        if (sample.stream != "gdb session")
            return waitFor(spawn(iopsimArgs(sample, false), dir / "stdout", dir / "stderr"));
        const pid_t board = spawn(iopsimArgs(sample, true), dir / "stdout", dir / "stderr");
        const std::regex waiting("waiting for the debugger on 127\\.0\\.0\\.1:(\\d+)");
        std::smatch port;
        std::string err;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::regex_search(err = slurp(dir / "stderr"), port, waiting) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (port.empty()) {
            ADD_FAILURE() << "iopsim named no port: " << err;
            kill(board, SIGKILL);
            waitFor(board);
            return -1;
        }
        // In the checkout, as a reader starts it: the ELF names its sources relative to the checkout.
        std::vector<std::string> gdb = {"gdb-multiarch", "-batch", "-nx", "--cd=" IOP_SOURCE_DIR, "-ex",
                                        "set pagination off", "-ex",
                                        fmt::format("target remote 127.0.0.1:{}", port[1].str())};
        for (const std::string& c : sample.gdbCommands) {
            gdb.insert(gdb.end(), {"-ex", "echo (gdb) " + c + "\\n", "-ex", c});
        }
        gdb.push_back(applicationElf());
        EXPECT_EQ(waitFor(spawn(gdb, dir / "gdb session", dir / "gdb session")), 0) << slurp(dir / "gdb session");
        // The session as a reader sees it: from the first command on.
        std::string text = slurp(dir / "gdb session");
        text = text.substr(std::min(text.find("(gdb) "), text.size()));
        std::ofstream(dir / "gdb session", std::ios::binary | std::ios::trunc) << text;
        return waitFor(board);
    }
};

bool haveGdb() {
    const pid_t probe = spawn({"gdb-multiarch", "--version"}, "/dev/null", "/dev/null");
    return waitFor(probe) == 0;
}

TEST_F(ReadmeSamples, EveryCheckedSampleIsWhatIopsimPrints) {
    std::vector<std::string> errors;
    std::vector<Sample> samples = readSamples("README.md", errors);
    std::vector<fs::path> guides;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(IOP_SOURCE_DIR) / "docs"))
        if (e.path().extension() == ".md") guides.push_back(e.path());
    std::sort(guides.begin(), guides.end());
    for (const fs::path& guide : guides)
        for (Sample& s : readSamples("docs/" + guide.filename().string(), errors)) samples.push_back(std::move(s));
    for (const std::string& e : errors) ADD_FAILURE() << e;
    ASSERT_FALSE(samples.empty()) << "no checked sample";
    const bool gdb = haveGdb();
    for (const Sample& s : samples) {
        if (s.stream == "gdb session" && !gdb) {
            ADD_FAILURE() << "gdb-multiarch is not installed (scripts/install-deps.sh installs it)";
            continue;
        }
        const std::string where = fmt::format("{} line {}: {} of iopsim {}", s.file, s.line, s.stream,
                                              fmt::join(s.args, " "));
        const int status = run(s);
        if (s.status >= 0) {
            EXPECT_EQ(status, s.status) << where;
        }
        EXPECT_NE(status, -1) << where;
        std::vector<std::string> got = linesOf(slurp(dir / s.stream));
        for (std::string& l : got) l = masked(l, s.masked);
        std::vector<std::string> expected = s.expected;
        for (std::string& l : expected) l = masked(l, s.masked);
        EXPECT_TRUE(matches(expected, 0, got, 0))
            << where << "\n  " << firstMismatch(expected, got) << "\nthe whole output:\n" << slurp(dir / s.stream);
    }
}

// The comparison itself, on made-up text: what "..." and the masks let through and what they do not.
TEST(ReadmeSampleMatching, ElisionsAndMasks) {
    const std::vector<std::string> out = {"a", "b", "memory 16.6 MiB; passes 12", "c"};
    const struct {
        std::vector<std::string> sample;
        std::vector<std::string> words;
        bool match;
    } cases[] = {
        {{"a", "b", "memory 99.1 MiB; passes 12", "c"}, {}, true},
        {{"a", "b", "memory 99.1 MiB; passes 13", "c"}, {}, false},  // counts are exact unless masked
        {{"a", "b", "memory 1 MiB; passes 13", "c"}, {"passes"}, true},
        {{"...", "c"}, {}, true},
        {{"a", "..."}, {}, true},
        {{"a", "...", "c"}, {}, true},
        {{"a", "b", "...", "b"}, {}, false},
        {{"a", "...", "c", "b"}, {}, false},
        {{"a"}, {}, false},  // without "..." the sample is the whole output
        {{"b", "..."}, {}, false},
        {{"a", "b", "memory 16.6 MiB; passes 12", "c", "d"}, {}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got = out, sample = c.sample;
        for (std::string& l : got) l = masked(l, c.words);
        for (std::string& l : sample) l = masked(l, c.words);
        EXPECT_EQ(matches(sample, 0, got, 0), c.match) << fmt::format("{}", fmt::join(c.sample, " | "));
    }
}

}  // namespace
}  // namespace iop::testing
