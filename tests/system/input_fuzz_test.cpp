// A seeded mutation fuzzer for the readers of the files a person hands iopsim besides the ELF: the
// saved-board reader, the campaign-set reader and the fleet-summary reader of --merge-summaries. Every mutant must be refused in one line or
// accepted; an accepted saved board must then run on the board without a crash (the sanitizer
// build catches what a release build would not). The mutants come from a fixed seed, so a failure
// reruns as it was.
//
// CI runs a few thousand mutants of each. Longer on demand, another seed, Unicorn's leak suppressed:
//   IOP_FUZZ_ITERATIONS=200000 IOP_FUZZ_SEED=7 LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
//   build-sanitize/tests/input_fuzz_test
// A failing mutant is written to the test's temporary directory and its path printed.
#include <filesystem>
#include <fstream>
#include <random>

#include <openssl/sha.h>

#include "board_harness.h"
#include "sim/modes/campaign.h"
#include "sim/run/saved_board.h"
#include "sim/report/fleet_summary.h"
#include "support/child_process.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

uint64_t fromEnvironment(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

const uint64_t kIterations = fromEnvironment("IOP_FUZZ_ITERATIONS", 3000);
const uint64_t kSeed = fromEnvironment("IOP_FUZZ_SEED", 1);

class Mutator {
public:
    explicit Mutator(uint64_t seed) : rng_(seed) {}

    size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    bool chance(unsigned percent) { return below(100) < percent; }

    // A few byte-level changes: flips, random bytes, cuts, copies of a stretch elsewhere, deletions.
    void bytes(std::string& s) {
        for (size_t n = 1 + below(4); n > 0; --n) {
            if (s.empty()) {
                s.push_back(char(below(256)));
                continue;
            }
            const size_t at = below(s.size());
            switch (below(6)) {
            case 0: s[at] = char(s[at] ^ (1 << below(8))); break;
            case 1: s[at] = char(below(256)); break;
            case 2: s.resize(at); break;
            case 3: s.insert(at, s.substr(below(s.size()), 1 + below(64))); break;
            case 4: s.erase(at, 1 + below(64)); break;
            default: s.insert(at, 1, char(below(256))); break;
            }
        }
    }

    // A value of any type, most of them near the edges of what a field takes.
    nlohmann::json value() {
        static const int64_t kNumbers[] = {0, 1, -1, 2, 4, 5, 15, 16, 31, 32, 0x13, 0xd3, 0x1f, 255, 256, 65535,
                                           0x7fffffff, -0x7fffffff - 1, 0xffffffff, 0x100000000, INT64_MAX, INT64_MIN};
        switch (below(8)) {
        case 0: return kNumbers[below(std::size(kNumbers))];
        case 1: return uint64_t(UINT64_MAX - below(3));
        case 2: return std::string(below(70), "0123456789abcdefg\xff"[below(18)]);
        case 3: return chance(50);
        case 4: return nullptr;
        case 5: return nlohmann::json::array({value(), value()});
        case 6: return nlohmann::json::object({{"label", value()}});
        default: return double(below(1000)) / 7.0;
        }
    }

    // One change inside a JSON tree: a member replaced, removed or added, an element replaced.
    void json(nlohmann::json& j) {
        nlohmann::json* at = &j;
        for (int depth = 0; depth < 6 && (at->is_object() || at->is_array()) && !at->empty() && chance(75); ++depth) {
            auto it = at->begin();
            std::advance(it, below(at->size()));
            at = &*it;
        }
        if (at->is_object() && !at->empty() && chance(30)) {
            auto it = at->begin();
            std::advance(it, below(at->size()));
            at->erase(it);
        } else if (at->is_object() && chance(20)) {
            (*at)["extra"] = value();
        } else {
            *at = value();
        }
    }

private:
    std::mt19937_64 rng_;
};

class Fuzz : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(::testing::TempDir()) / fmt::format("fuzz_{}_{}", info->name(), getpid());
        fs::create_directories(dir);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir);
    }
    // Keeps a mutant that broke a rule, for the rerun.
    std::string keep(const std::string& name, const std::string& bytes) {
        const fs::path file = dir / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file.string();
    }
};

std::string withDigest(const std::string& body) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
    return body + std::string(reinterpret_cast<const char*>(d), 32);
}

TEST_F(Fuzz, SavedBoardReaderRefusesInOneLineOrGivesABoardThatRuns) {
    const LoadResult loaded = loadElfFile(applicationElf());
    ASSERT_TRUE(std::holds_alternative<Image>(loaded));
    const Image& image = std::get<Image>(loaded);
    const std::string sha = fileSha256(applicationElf());
    const Symbol* pass = image.find("doKeyGenTest");
    ASSERT_NE(pass, nullptr);

    // Two seeds: a plain board, and one that counts doKeyGenTest (a count and open counts in its state).
    struct Seed {
        std::string bytes;
        BoardConfig config;
    };
    std::vector<Seed> seeds(2);
    seeds[1].config.count = CountSpec{"doKeyGenTest", pass->value, std::nullopt};
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string file = (dir / fmt::format("seed{}.board", i)).string();
        runElf(applicationElf(), [&](BoardConfig& c) {
            c.count = seeds[i].config.count;
            c.passes = 2;
            c.savePass = 1;
            c.savePath = file;
            c.elfSha256 = sha;
        });
        seeds[i].bytes = slurp(file);
        ASSERT_FALSE(seeds[i].bytes.empty());
    }

    Mutator m(kSeed);
    uint64_t accepted = 0, ran = 0;
    const uint64_t maxRuns = std::max<uint64_t>(40, kIterations / 50);
    for (uint64_t i = 0; i < kIterations; ++i) {
        const Seed& seed = seeds[m.below(seeds.size())];
        std::string bytes = seed.bytes;
        const size_t magicEnd = bytes.find('\n') + 1, headerEnd = bytes.find('\n', magicEnd) + 1;
        switch (m.below(4)) {
        case 0:  // anywhere, the digest left as it was
            m.bytes(bytes);
            break;
        case 1: {  // a field of the header, the digest made to fit
            nlohmann::json header = nlohmann::json::parse(bytes.substr(magicEnd, headerEnd - magicEnd - 1));
            for (size_t n = 1 + m.below(3); n > 0; --n) m.json(header);
            bytes = withDigest(bytes.substr(0, magicEnd) + jsonLine(header) + "\n" +
                               bytes.substr(headerEnd, bytes.size() - 32 - headerEnd));
            break;
        }
        case 2: {  // the page records, the digest made to fit
            std::string pages = bytes.substr(headerEnd, bytes.size() - 32 - headerEnd);
            if (m.chance(50) && pages.size() >= 4100) {
                const size_t record = m.below(pages.size() / 4100) * 4100;
                for (int k = 0; k < 4; ++k) pages[record + size_t(k)] = char(m.below(256));
            } else {
                m.bytes(pages);
            }
            bytes = withDigest(bytes.substr(0, headerEnd) + pages);
            break;
        }
        default: {  // anywhere, the digest made to fit
            std::string body = bytes.substr(0, bytes.size() - 32);
            m.bytes(body);
            bytes = withDigest(body);
            break;
        }
        }

        const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        std::string error;
        const auto saved = parseSavedBoard(view, "mutant", savedBoardKey(sha, seed.config), error);
        if (!saved) {
            if (error.find('\n') != std::string::npos || !error.starts_with("mutant: "))
                ADD_FAILURE() << "mutant " << i << " refused in more than one line or unnamed: " << error << "\n  kept as "
                              << keep(fmt::format("mutant{}.board", i), bytes);
            continue;
        }
        ++accepted;
        if (ran >= maxRuns) continue;
        ++ran;
        // What the reader accepts, the board takes and runs on from (to a budget, or a guest fault).
        const BoardRun run = runElf(applicationElf(), [&](BoardConfig& c) {
            c.count = seed.config.count;
            c.resume = saved;
            c.maxInstructions = saved->state.count.instructions + 20000;
            c.timeoutSeconds = 30;
        });
        if (run.summary.reason == StopReason::Timeout || run.summary.reason == StopReason::None)
            ADD_FAILURE() << "mutant " << i << " ran without stopping; kept as "
                          << keep(fmt::format("mutant{}.board", i), bytes);
    }
    std::printf("saved boards: %llu mutants, %llu accepted, %llu run\n", (unsigned long long)kIterations,
                (unsigned long long)accepted, (unsigned long long)ran);
}

TEST_F(Fuzz, CampaignSetReaderRefusesInOneLineNamingItOrGivesSettingsThatApply) {
    const std::string seed =
        "# a campaign\n"
        "iv-ignored\n"
        "ZEPC_Encrypt@23=-1003   shared-bit@3=0 # two\n"
        "encrypt-bit@24=127\n"
        "\n"
        "16@1=0x7fffffff ZEP_FlushDCache@2=-2\n";
    static const char* const kWords[] = {"iv-ignored",      "encrypt-bit", "shared-bit", "ZEPC_Encrypt", "ZEP_FlushDCache",
                                         "ZEPC_CreateObject", "@",         "=",          "#",            " ",
                                         "\t",              "\n",          "\r\n",       "0",            "1",
                                         "-1",              "0x",          "159",        "160",          "4294967296",
                                         "-2147483649",     "18446744073709551616", "\xff", "\0"};
    Mutator m(kSeed);
    uint64_t accepted = 0;
    for (uint64_t i = 0; i < kIterations; ++i) {
        std::string text = seed;
        if (m.chance(50)) {
            m.bytes(text);
        } else {
            for (size_t n = 1 + m.below(4); n > 0; --n) {
                const std::string word = kWords[m.below(std::size(kWords))];
                text.insert(m.below(text.size() + 1), word.empty() ? std::string(1, '\0') : word);
            }
        }
        std::istringstream in(text);
        std::vector<CampaignFault> set;
        std::string error;
        if (!readCampaignSet(in, set, error)) {
            const bool named = error.starts_with("line ") || error.starts_with("no fault settings");
            if (!named || error.find('\n') != std::string::npos)
                ADD_FAILURE() << "set " << i << " refused without its line or in more lines: " << error
                              << "\n  kept as " << keep(fmt::format("set{}.txt", i), text);
            continue;
        }
        ++accepted;
        // Every board the reader gives takes its settings as --fault does.
        for (const CampaignFault& f : set) {
            BoardConfig board;
            for (const std::string& s : f.settings) {
                std::string why;
                if (!board.faults.add(s, why))
                    ADD_FAILURE() << "set " << i << " line " << f.line << ": " << s << " accepted, then refused: " << why
                                  << "\n  kept as " << keep(fmt::format("set{}.txt", i), text);
            }
        }
    }
    std::printf("campaign sets: %llu mutants, %llu accepted\n", (unsigned long long)kIterations,
                (unsigned long long)accepted);
}

// A part of a fleet, mutated: refused in one line, or every board it gives has a status a board
// ends with that agrees with its failure lines and LEDs, so a merge cannot pass for clean.
TEST_F(Fuzz, FleetSummaryReaderRefusesInOneLineOrGivesStatusesABoardEndsWith) {
    FleetSummary part;
    part.elf = "iv_bug.elf";
    part.elfSha256 = std::string(64, 'a');
    part.seed = 0x10f0c0de;
    part.faults = {"iv-ignored"};
    part.boards = {{0, 0x10f0c0de, 1, 0, 239006, "stopped: pass limit", 0, 0, 0, ""},
                   {1, 0x5, 1, 3, 239006, "stopped: pass limit", 8, 0xff, 2, ""},
                   {2, 0x6, 0, 0, 1000, "stopped: instruction budget", 5, 0, 2, ""}};
    const std::string seed = summaryJson(part);
    static const int kBoardStatuses[] = {0, 1, 4, 5, 6, 7, 8, 10, 12, 129, 130, 143};
    Mutator m(kSeed);
    uint64_t accepted = 0;
    for (uint64_t i = 0; i < kIterations; ++i) {
        std::string text = seed;
        if (m.chance(20)) {
            m.bytes(text);
        } else {
            nlohmann::json j = nlohmann::json::parse(seed);
            for (size_t n = 1 + m.below(3); n > 0; --n) m.json(j);
            // What a merge must not take on trust, changed often: a board's status and what it saw.
            static const char* const kSaw[] = {"status", "failureLines", "leds"};
            if (j.is_object() && j.contains("perBoard") && j["perBoard"].is_array() && !j["perBoard"].empty() &&
                m.chance(60)) {
                nlohmann::json& board = j["perBoard"][m.below(j["perBoard"].size())];
                if (board.is_object())
                    board[kSaw[m.below(std::size(kSaw))]] = m.chance(50) ? nlohmann::json(int(m.below(300)) - 2) : m.value();
            }
            text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        FleetSummary got;
        std::string error;
        if (!parseSummaryJson(text, got, error)) {
            if (error.empty() || error.find('\n') != std::string::npos)
                ADD_FAILURE() << "summary " << i << " refused without a reason or in more lines: " << error
                              << "\n  kept as " << keep(fmt::format("summary{}.json", i), text);
            continue;
        }
        ++accepted;
        for (const FleetSummary::Board& b : got.boards) {
            const bool known = std::find(std::begin(kBoardStatuses), std::end(kBoardStatuses), b.status) !=
                               std::end(kBoardStatuses);
            if (!known || (b.status == 0 && (b.failureLines != 0 || b.leds != 0)))
                ADD_FAILURE() << "summary " << i << " board " << b.index << " accepted with status " << b.status
                              << ", failure lines " << b.failureLines << ", LEDs " << int(b.leds)
                              << "\n  kept as " << keep(fmt::format("summary{}.json", i), text);
        }
    }
    std::printf("fleet summaries: %llu mutants, %llu accepted\n", (unsigned long long)kIterations,
                (unsigned long long)accepted);
}

}  // namespace
}  // namespace iop::testing
