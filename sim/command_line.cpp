/*
 * Turns the argument list into a filled CommandLine, a text to print, or a one-line refusal with
 * the usage status. parseCommandLine walks the arguments once, taking most options through a table
 * that pairs a name with a lambda that checks and stores the value, and collecting the rest as
 * positional arguments. Only after the walk does it sort out which positional argument is the
 * campaign set and which the ELF, and then refuse options that do not go together. The first
 * problem found ends the parse.
 */
#include "sim/command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <unicorn/unicorn.h>

#include "sim/kernel/services.h"
#include "sim/kernel/zepc_library.h"

#ifndef IOPSIM_VERSION
// Stands in when the build defines no version, so that versionText still has something to print.
#define IOPSIM_VERSION "unknown"
#endif

namespace iop {

namespace {

// The product is 2592000, the number that the texts of --timeout and --duration spell out, so they
// have to change with it.
constexpr double kMaxSeconds = 30.0 * 24 * 3600;  // 30 days: longer is a typo, not a soak
// Bounds --threads as well as --boards; the accepted texts of both spell out 1024.
constexpr unsigned kMaxBoards = 1024;
// Board numbers are 32-bit: the last board of the largest fleet that starts here must have one.
constexpr uint64_t kMaxFirstBoard = 0xFFFFFFFFull - kMaxBoards;
// This is 9007199254740991. A reader that holds numbers as doubles would turn 2^53 + 1 into 2^53.
constexpr uint64_t kMaxCount = (uint64_t(1) << 53) - 1;

// Quoted in the refusals for a missing ELF and for more than one.
const char* const kUsage =
    "iopsim [options] ELF, iopsim --campaign [SET] [options] ELF, or iopsim --merge-summaries FILE...";

// Option names, limits and exit statuses are typed here by hand, not generated from optionTable,
// so a change to one of them has to be made here too, and in kShortHelp for the options it lists.
const char* const kHelp = R"(Usage: iopsim [options] ELF
       iopsim --campaign [SET] [options] ELF
       iopsim --merge-summaries [--summary-json FILE] FILE...

Runs ELF, the I/O processor's test application (or any program built for the board), on the
virtual board. Standard output carries the application's console and nothing else; the LED rows,
the progress line and the end-of-run summary go to standard error.

When the run stops:
  --passes N             after N complete passes of doKeyGenTest (0, the default: no limit)
  --max-instructions N   after N guest instructions, a deterministic budget (0: none)
  --timeout SECONDS      after SECONDS of wall-clock time, whatever the board is doing (0: none)
  --duration SECONDS     soak: each board stops at its next pass after SECONDS; shows progress

The board:
  --seed N               the board's seed, decimal or 0x hex; the crypto service's own key
                         (handle 4) derives from it
  --timer-start VALUE    the timer's start value, decimal or 0x hex (0xFFFFFF00 tests the wrap)
  --wall-clock-timer     pace the timer by the host's clock (runs are then not reproducible)
  --unaligned MODE       check unaligned word and halfword accesses to RAM, which the ARM926 does
                         not support (every load and store is then looked at before it runs):
                         fault: stop before the first, naming what the chip would do; rotate: go
                         on with the chip's result (LDR and SWP rotate the aligned word, STR
                         writes it, LDM and STM ignore address bits 1:0, LDRH and STRH bit 0)
  --fault SPEC           a defect of the service, applied deterministically; repeatable:
                           SERVICE@N=VALUE  the N-th call (from 1) of SERVICE, by name or
                                            number, returns VALUE instead of running
                           iv-ignored       encryption ignores the IV it is given
                           encrypt-bit@N=B  bit B of the N-th ZEPC_Encrypt's output flipped
                           shared-bit@N=B   bit B of the N-th shared key flipped (one side)
  --service LIB.so       run the crypto service of LIB.so, a shared library built against
                         include/iopsim/zepc_service.h, instead of the board's own; checked
                         before the first instruction; --fault works on it alike
  --result-cache MODE    on (the default): the board's own service answers a product it has
                         computed before (k*G, a shared key) from memory; off: it computes every
                         one. The results are the same either way

Many boards:
  --boards N             N independent boards (1 to 1024), one thread each; board i's seed is
                         derived from --seed and i, console lines are prefixed [bN]
  --first-board K        the boards are K to K+N-1 of a larger fleet: seeds, prefixes and trace
                         files as in one run of them all (a soak split over machines)
  --summary-json FILE    the end-of-run summary as JSON: per board its seed, passes, failure
                         lines, stop and status
  --merge-summaries      add up FILE..., the --summary-json files of a fleet's parts, into one
                         summary printed as a run prints it (and written to --summary-json)
  --expect-boards N      with --merge-summaries: the fleet has boards 0 to N-1 (a board no file
                         holds, the last ones too, fails the merge)

What is shown:
  --console MODE         full (the default): the whole console; failures: only the lines that
                         report a failure or an error, and exit's line, each after its pass and
                         iteration ("pass 3, iter 7: ")
  --trace FILE           a JSON-lines trace of kernel calls, host calls, device accesses, LED
                         changes, faults and the stop (FILE.N for board N of several)
  --count WHAT           count guest instructions: FUNCTION (per call, callees included) or
                         START:END (symbols or addresses: from reaching START to reaching END)
  --coverage FILE        at the stop, an lcov tracefile of the guest code that ran (lines,
                         functions, branch outcomes; all boards added); the ELF needs -g
  --profile FILE         at the stop, the guest profile: every function's own and inclusive
                         instructions, its calls and the call graph, exact (FILE.N for board N
                         of several); callgrind's format, read by callgrind_annotate and
                         KCachegrind; per source line where the ELF has -g
  --profile-format FORMAT
                         callgrind (the default) or folded: one line a call path with its own
                         instructions ("main;doKeyGenTest;f 1234"), as flame-graph tools read it
  --progress             a progress line on standard error (in place on a terminal; otherwise a
                         plain line every 5 s)
  --junit FILE           a JUnit XML report: per board a testsuite with a testcase for each
                         check the application reports and one for the stop; with --campaign a
                         testcase per fault
  -q, --quiet            on standard error only faults, errors and, when the status is not 0,
                         one line naming it

Fault campaign:
  --campaign [SET]       each fault of SET on its own board, on all cores, for --passes passes
                         (default 1), and a table on standard output of what caught each; SET is
                         a file, one board a line, its --fault settings separated by spaces ('#'
                         starts a comment); without SET the built-in set: each call of the first
                         pass failing in turn, iv-ignored, bit flips of each test encryption and
                         shared key, a damaged encryption of the randoms
  --campaign-json FILE   the table's rows as JSON lines in FILE
  --campaign-baseline FILE
                         the outcome each fault should have, as --campaign-json wrote them: the
                         rows that differ in a table, and status 11 when any does
  --threads N            boards run at once (default: the host's cores)

Debugging:
  --gdb PORT             be a GDB remote target on PORT (0: a free one, named on standard
                         error); the board waits for the debugger before its first instruction
  --gdb-address ADDR     the IPv4 address --gdb listens on (default 127.0.0.1)
  --reverse              with --gdb: keep checkpoints so that GDB can run backwards
                         (reverse-stepi, reverse-continue to breakpoints and watchpoints)
  --reverse-interval N   with --reverse: instructions between checkpoints (default 100000)

Saved boards:
  --save-at PASS FILE    write the board to FILE as doKeyGenTest is entered after PASS
                         complete passes (0: at the first pass's start); the run goes on
  --resume FILE          run on from a board FILE written by --save-at, with the same ELF and
                         the same --seed, --timer-start, --fault and --count; --passes and the
                         summary count passes from the start of the saved run

  -h                     the common options only
  --help                 this text
  --version              iopsim's version and the Unicorn and OpenSSL it runs on

Exit status: 0 no failure seen; 1 the application exited with a non-zero status; 2 bad command
line; 3 ELF refused; 4 guest fault; 5 instruction budget spent; 6 timeout; 7 the board could not
do its own work (trace not writable, --save-at not reached or not writable, debugger connection
lost); 8 the application reported failures (FAIL or "PPC fail" lines, LEDs lit); 9 a campaign's
fault that the checks should catch went unnoticed; 10 the --service library broke the service's
contract; 11 a campaign's outcomes differ from its baseline; 12 no failure seen, but a --fault
setting never applied (its call never came); 128+N ended by signal N (SIGINT, SIGTERM, SIGHUP).
)";

// -h: the options a first run needs, in 80 columns; --help has them all.
const char* const kShortHelp = R"(Usage: iopsim [options] ELF
       iopsim --campaign [SET] [options] ELF

Runs ELF on the virtual board: the console on standard output, the rest on
standard error. The common options (iopsim --help lists them all):

  --passes N           stop after N passes of doKeyGenTest (0: no limit)
  --timeout SECONDS    stop after SECONDS of wall-clock time
  --duration SECONDS   soak: stop at the first pass end after SECONDS
  --fault SPEC         a defect of the service (iv-ignored, shared-bit@N=B,
                       encrypt-bit@N=B, SERVICE@N=VALUE); repeatable
  --boards N           N independent boards at once
  --campaign [SET]     each fault of SET on its own board; a table of outcomes
  --trace FILE         a JSON-lines trace of the run
  --junit FILE         a JUnit XML report
  --gdb PORT           be a GDB remote target on PORT
  -q, --quiet          only faults, errors and a failing status on stderr
  -h                   this text; --help: every option and the exit statuses
)";

// uc_version packs major, minor and patch into the top three bytes, so 0x01020300 prints as 1.2.3.
// The null arguments decline its separate major and minor outputs.
std::string versionText() {
    const unsigned v = uc_version(nullptr, nullptr);
    return fmt::format("iopsim {}\nUnicorn {}.{}.{}\n{}\n", IOPSIM_VERSION, v >> 24 & 0xFF, v >> 16 & 0xFF,
                       v >> 8 & 0xFF, OpenSSL_version(OPENSSL_VERSION));
}

// Splits at spaces and tabs; runs of them, and those at either end, yield no empty words. For the
// last word end is npos, so substr takes the rest and the next search, starting at npos, ends the
// loop.
std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        const size_t end = text.find_first_of(" \t", at);
        words.push_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

// Levenshtein distance: the edits that turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
    // Only one row of the distance table is kept. Before round i, row[j] is the distance from the
    // first i - 1 characters of a to the first j of b. It starts as 0, 1, 2 and so on, because an
    // empty a needs j insertions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is saved before it is overwritten, since the next column needs it as
            // its diagonal. For a = "ab" and b = "b" the row goes from 0 1 to 1 1 to 2 1, and the
            // answer is its last entry, 1.
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The candidate a slip of the keyboard most likely meant: the nearest within a third of the
// word's length (two edits for --pases, ZEPC_Encrpyt), or "" when none is that near.
std::string nearest(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // One above the largest accepted distance, because the comparison below is strict. The 7
    // characters of --pases give 7 / 3 = 2, so this is 3 and up to 2 edits pass. Words shorter
    // than 6 characters still get one edit. On a tie the earlier candidate stays.
    size_t bestDistance = std::max<size_t>(1, word.size() / 3) + 1;
    for (const std::string& c : candidates)
        if (const size_t d = editDistance(word, c); d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    return best;
}

// A known service name near name, when name is none of the --fault forms' names itself.
std::string serviceNear(const std::string& name) {
    // A name that is known already means that the mistake lies in the rest of the setting, where a
    // suggested name would not help.
    if (name == "iv-ignored" || name == "encrypt-bit" || name == "shared-bit" || findService(name)) return "";
    std::vector<std::string> names = {"iv-ignored", "encrypt-bit", "shared-bit"};
    for (const ServiceInfo& s : kServices) names.emplace_back(s.name);
    return nearest(name, names);
}

// Whether an argument names an ELF: a file that begins with ELF's magic or, when it cannot be
// read, a name ending in .elf. Used where a file or set was expected, to name what is missing.
// Only a regular file is opened: a FIFO would block the parser (the readers refuse it later).
bool looksLikeElf(const std::string& path) {
    std::error_code error;
    // The overload with an error_code does not throw. Whatever is not a regular file is judged by
    // its name alone, so an app.elf that does not exist still counts as an ELF.
    if (!std::filesystem::is_regular_file(path, error)) return path.ends_with(".elf");
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    // The literal is in two pieces because a hex escape takes in all the hex digits that follow
    // it, and the E of ELF is one.
    if (in.read(magic, 4)) return std::string_view(magic, 4) == "\x7f" "ELF";
    // Reached when four bytes could not be read. A file that would not open is judged by its name,
    // while one that opened but is shorter than four bytes is no ELF.
    return !in.is_open() && path.ends_with(".elf");
}

// One option: what its value must be (for the refusal) and how it is taken.
struct OptionSpec {
    // An empty text, unlike nullptr, marks an option that takes a value but explains its refusals
    // through the shared reason string.
    const char* accepted;  // nullptr: a flag, it takes no value
    // A repeatable option is not entered in parseCommandLine's given map, so later checks have to
    // look for it in what take stored.
    bool repeatable;
    // Returns false to refuse the value. It may have stored the bad value by then, which has no
    // effect because parseCommandLine drops its whole CommandLine on a refusal.
    std::function<bool(const std::string&, CommandLine&)> take;
};

// Fixes the number form for the options that take whole numbers. There is an upper bound but no
// lower one: options that need at least 1 compare with 0 themselves.
bool takeUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    return parseUnsigned(text, NumberForm::DecimalOrHex, max, out);
}

// The --fault and --service lambdas keep a reference to reason, so that string must outlive the
// table. parseCommandLine therefore declares it first, and it clears it before each take so that a
// text found there afterwards belongs to the current option.
std::map<std::string, OptionSpec> optionTable(std::string& reason) {
    std::map<std::string, OptionSpec> t;
    // Counts stay below 2^53 so that the trace's numbers read back exactly wherever JSON is read.
    t["--passes"] = {"a whole number of passes from 0 to 2^53 - 1 (0: no limit)", false,
                     [](const std::string& v, CommandLine& c) { return takeUnsigned(v, kMaxCount, c.config.passes); }};
    t["--max-instructions"] = {"a whole number of instructions from 0 to 2^53 - 1 (0: no budget)", false,
                               [](const std::string& v, CommandLine& c) {
                                   return takeUnsigned(v, kMaxCount, c.config.maxInstructions);
                               }};
    // Fractions and exponents pass too, so 0.5 is half a second and 1e3 is 1000 seconds.
    t["--timeout"] = {"seconds, a number from 0 (none) up to 2592000 (30 days)", false,
                      [](const std::string& v, CommandLine& c) { return parseSeconds(v, c.config.timeoutSeconds); }};
    t["--duration"] = {"seconds, a number from 0 (none) up to 2592000 (30 days)", false,
                       [](const std::string& v, CommandLine& c) { return parseSeconds(v, c.fleet.durationSeconds); }};
    t["--boards"] = {"a number of boards from 1 to 1024", false, [](const std::string& v, CommandLine& c) {
                         uint64_t n = 0;
                         // The value is parsed into 64 bits with the bound applied there, and
                         // narrowed only afterwards. So 4294967297 is refused instead of wrapping
                         // round to 1 board.
                         if (!takeUnsigned(v, kMaxBoards, n) || n == 0) return false;
                         c.fleet.boards = unsigned(n);
                         return true;
                     }};
    t["--timer-start"] = {"a 32-bit value, decimal or 0x hex", false, [](const std::string& v, CommandLine& c) {
                              uint64_t n = 0;
                              if (!takeUnsigned(v, 0xFFFFFFFFull, n)) return false;
                              c.config.timerStart = uint32_t(n);
                              return true;
                          }};
    t["--seed"] = {"a 64-bit value, decimal or 0x hex", false, [](const std::string& v, CommandLine& c) {
                       return takeUnsigned(v, UINT64_MAX, c.config.crypto.seed);
                   }};
    t["--trace"] = {"a file name", false, [](const std::string& v, CommandLine& c) {
                        c.fleet.tracePath = v;
                        return !v.empty();
                    }};
    t["--count"] = {"FUNCTION or START:END (symbols or addresses)", false, [](const std::string& v, CommandLine& c) {
                        // Kept as text, because symbols can be resolved only with the ELF's
                        // contents, which the parser does not load.
                        c.countSpec = v;
                        return !v.empty();
                    }};
    t["--coverage"] = {"a file name", false, [](const std::string& v, CommandLine& c) {
                           c.coveragePath = v;
                           return !v.empty();
                       }};
    t["--profile"] = {"a file name", false, [](const std::string& v, CommandLine& c) {
                          c.profilePath = v;
                          return !v.empty();
                      }};
    t["--profile-format"] = {"callgrind or folded", false, [](const std::string& v, CommandLine& c) {
                                 c.profileFormat = v;
                                 // These two words have to stay the ones that parseProfileFormat
                                 // knows; a new format needs an entry in both places and in the
                                 // accepted text.
                                 return v == "callgrind" || v == "folded";
                             }};
    // The fault parser and the library loader say themselves what they accept; their reason
    // replaces the table's text.
    t["--fault"] = {"", true, [&reason](const std::string& v, CommandLine& c) {
                        // "--fault 'a b'" is two settings in one value, most likely from a campaign set's line.
                        if (v.find_first_of(" \t") != std::string::npos) {
                            // The join puts the option between the words, so "iv-ignored
                            // shared-bit@1=3" comes back as --fault iv-ignored --fault
                            // shared-bit@1=3, ready to be typed. This check runs before add, so
                            // nothing of such a value is stored.
                            reason = fmt::format("one setting per --fault; accepted: --fault {}",
                                                 fmt::join(splitWords(v), " --fault "));
                            return false;
                        }
                        // A single call both parses the setting and stores it. When it fails, the
                        // text it leaves in reason becomes the refusal, and the lines below may
                        // add a suggestion to it.
                        if (c.config.faults.add(v, reason)) return true;
                        // Without an @ find gives npos and the whole value is the name.
                        // ZEPC_Encrpyt@2=1 is looked up as ZEPC_Encrpyt, two edits away from
                        // ZEPC_Encrypt.
                        const std::string name = v.substr(0, v.find('@'));
                        if (const std::string near = serviceNear(name); !near.empty())
                            reason += fmt::format(" (did you mean {}?)", near);
                        return false;
                    }};
    // Loaded here, so that a library that is not one, of another version or without an entry
    // point is refused like any other bad value, before any board exists.
    t["--service"] = {"a shared library built against include/iopsim/zepc_service.h", false, [&reason](const std::string& v, CommandLine& c) {
                          // The result holds either the text of the refusal or a shared pointer to
                          // the library. The config then shares ownership of the library through
                          // that pointer, and a non-null pointer is also how the later checks see
                          // that --service was given.
                          ZepcLibraryResult r = ZepcLibrary::open(v);
                          if (auto* why = std::get_if<std::string>(&r)) {
                              reason = *why;
                              return false;
                          }
                          c.config.crypto.library = std::get<std::shared_ptr<const ZepcLibrary>>(r);
                          return true;
                      }};
    t["--result-cache"] = {"on or off", false, [](const std::string& v, CommandLine& c) {
                               if (v == "on") c.config.crypto.resultCache = true;
                               else if (v == "off") c.config.crypto.resultCache = false;
                               else return false;
                               return true;
                           }};
    t["--console"] = {"full or failures", false, [](const std::string& v, CommandLine& c) {
                          if (v == "full") c.fleet.console = ConsoleMode::Full;
                          else if (v == "failures") c.fleet.console = ConsoleMode::Failures;
                          else return false;
                          return true;
                      }};
    t["--gdb"] = {"a TCP port from 0 to 65535 (0: a free one)", false, [](const std::string& v, CommandLine& c) {
                      uint64_t n = 0;
                      if (!takeUnsigned(v, 65535, n)) return false;
                      c.debug.port = uint16_t(n);
                      // A flag of its own, because port 0 is a valid request for a free port and
                      // so cannot stand for the absence of --gdb.
                      c.gdb = true;
                      return true;
                  }};
    t["--gdb-address"] = {"an IPv4 address such as 127.0.0.1", false, [](const std::string& v, CommandLine& c) {
                              c.debug.address = v;
                              return isIpv4Address(v);
                          }};
    // The assignment yields true, which is also the lambda's result, so the flag is not refused
    // here. A set that follows is left among the positional arguments and sorted out after the
    // walk.
    t["--campaign"] = {nullptr, false, [](const std::string&, CommandLine& c) { return c.campaign = true; }};
    t["--campaign-json"] = {"a file name", false, [](const std::string& v, CommandLine& c) {
                                c.campaignJson = v;
                                return !v.empty();
                            }};
    t["--campaign-baseline"] = {"a file name", false, [](const std::string& v, CommandLine& c) {
                                    c.campaignBaseline = v;
                                    return !v.empty();
                                }};
    t["--junit"] = {"a file name", false, [](const std::string& v, CommandLine& c) {
                        c.junitPath = v;
                        return !v.empty();
                    }};
    t["--summary-json"] = {"a file name", false, [](const std::string& v, CommandLine& c) {
                               c.summaryJson = v;
                               return !v.empty();
                           }};
    // The limit in the text is 4294967295 - 1024 = 4294966271. With 1024 boards from there the
    // last one is 4294967294, which still fits in 32 bits. A change to kMaxBoards moves this
    // number.
    t["--first-board"] = {"a board number from 0 to 4294966271", false, [](const std::string& v, CommandLine& c) {
                              uint64_t n = 0;
                              if (!takeUnsigned(v, kMaxFirstBoard, n)) return false;
                              c.fleet.firstBoard = unsigned(n);
                              return true;
                          }};
    t["--merge-summaries"] = {nullptr, false,
                              [](const std::string&, CommandLine& c) { return c.mergeSummaries = true; }};
    t["--expect-boards"] = {"a number of boards from 1 to 4294967295", false, [](const std::string& v, CommandLine& c) {
                                uint64_t n = 0;
                                if (!takeUnsigned(v, 0xFFFFFFFFull, n) || n == 0) return false;
                                c.expectBoards = unsigned(n);
                                return true;
                            }};
    t["--threads"] = {"a number of boards at once from 1 to 1024", false, [](const std::string& v, CommandLine& c) {
                          uint64_t n = 0;
                          if (!takeUnsigned(v, kMaxBoards, n) || n == 0) return false;
                          c.threads = unsigned(n);
                          return true;
                      }};
    t["--resume"] = {"a file written by --save-at", false, [](const std::string& v, CommandLine& c) {
                         // Only the name is kept. Whether the file exists and fits the ELF is not
                         // looked at during parsing.
                         c.resumePath = v;
                         return !v.empty();
                     }};
    t["--reverse-interval"] = {"a number of instructions from 1 to 2^40", false,
                               [](const std::string& v, CommandLine& c) {
                                   // The cast is needed because shifting a plain 32-bit int by 40
                                   // would be undefined. The parse stands first in the condition
                                   // so that the comparison with 0 sees the new value.
                                   return takeUnsigned(v, uint64_t(1) << 40, c.reverseInterval) &&
                                          c.reverseInterval != 0;
                               }};
    t["--reverse"] = {nullptr, false, [](const std::string&, CommandLine& c) { return c.reverse = true; }};
    t["--progress"] = {nullptr, false, [](const std::string&, CommandLine& c) { return c.fleet.progress = true; }};
    t["--wall-clock-timer"] = {nullptr, false,
                               [](const std::string&, CommandLine& c) { return c.config.wallClockTimer = true; }};
    t["--unaligned"] = {"fault or rotate", false, [](const std::string& v, CommandLine& c) {
                            if (v == "fault") c.config.unaligned = UnalignedMode::Fault;
                            else if (v == "rotate") c.config.unaligned = UnalignedMode::Rotate;
                            else return false;
                            return true;
                        }};
    t["--quiet"] = {nullptr, false, [](const std::string&, CommandLine& c) { return c.fleet.quiet = true; }};
    return t;
}

// Takes the message without prefix and newline and adds both, so callers pass one bare line. Only
// status and err are set; options keeps its initial state.
ParsedCommandLine refuse(std::string line) {
    ParsedCommandLine r;
    r.status = kExitUsage;
    r.err = "iopsim: " + std::move(line) + "\n";
    return r;
}

}  // namespace

// Writes out only on success. 1.5 and 1e3 are taken; an empty text, 1.2.3, 1e and 2592001 are
// refused.
bool parseSeconds(const std::string& text, double& out) {
    // Digits, one point and an exponent only: strtod's inf, nan and hex floats are no durations.
    if (text.empty() || text.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
    // The character filter has to let signs through for exponents such as 1e-3, so a sign in front
    // is refused separately, that of -0 included.
    if (text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an ERANGE left by
    // earlier code would make a good value look bad.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, the second point of 1.2.3 for instance,
    // and does not move at all for e5. Comparing end with the end of the text catches both.
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v) || v < 0 || v > kMaxSeconds)
        return false;
    out = v;
    return true;
}

// Works in three stages: the walk over args, the split of the positional arguments into set and
// ELF, and the checks of combinations. Those checks wait for the end because options may come in
// any order, so --reverse may stand before its --gdb.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    std::string reason;
    const std::map<std::string, OptionSpec> table = optionTable(reason);
    CommandLine cl;
    // It also tells what was typed from what is a default, which the combination checks rely on.
    // Indexing it inserts a missing key, so they do that only for options already known to be
    // present.
    std::map<std::string, std::string> given;  // option -> first value, to refuse a repeated one
    std::vector<std::string> positional;
    bool optionsEnded = false;
    // SIZE_MAX stands for none and lies above the bounds tested later. The value is the index the
    // next positional argument will get: 0 for "--campaign my.set app.elf", 1 for "app.elf
    // --campaign my.set".
    size_t setAt = SIZE_MAX;  // the positional argument that followed --campaign

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone dash and an empty argument count as positional, and so does whatever follows --,
        // which lets an ELF's name begin with a dash.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Help and version return from inside the walk, so they win over a mistake that comes
        // after them but not over one before them.
        if (arg == "-h" || arg == "--help") {
            ParsedCommandLine r;
            r.out = arg == "-h" ? kShortHelp : kHelp;
            return r;
        }
        if (arg == "--version") {
            ParsedCommandLine r;
            r.out = versionText();
            return r;
        }
        // Without an equals sign find gives npos and substr takes the whole argument. Only the
        // first one splits, so --fault=ZEPC_Encrypt@2=1 has the name --fault and the value
        // ZEPC_Encrypt@2=1.
        const size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        // Renamed before the lookup, so that -q and --quiet share one table entry and giving both
        // is refused as a repetition.
        if (name == "-q") name = "--quiet";
        if (name == "--save-at") {
            // Two values: the pass and the file.
            if (eq != std::string::npos || i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0)
                return refuse("--save-at: PASS and FILE are missing; accepted: --save-at PASS FILE");
            if (i + 2 >= args.size() || args[i + 2].rfind("--", 0) == 0)
                return refuse(fmt::format("--save-at {}: FILE missing; accepted: --save-at PASS FILE", args[i + 1]));
            // Each initializer is complete before the next begins, so pass gets the first argument
            // and file the second. i ends on the file, and the loop's own increment then moves
            // past it.
            const std::string pass = args[++i], file = args[++i];
            // "--save-at 3 app.elf": the file was forgotten and the ELF taken for it.
            if (looksLikeElf(file))
                return refuse(fmt::format("--save-at {}: FILE missing before the ELF {}; accepted: --save-at PASS FILE",
                                          pass, file));
            uint64_t n = 0;
            if (!takeUnsigned(pass, UINT64_MAX - 1, n))
                return refuse(fmt::format("--save-at {} {}: accepted: PASS a whole number of complete passes, 0 or "
                                          "more, then FILE",
                                          pass, file));
            // Only the pass is recorded as the given value, so that is what a later refusal prints
            // after --save-at.
            if (!given.emplace(name, pass).second)
                return refuse(fmt::format("--save-at {} {}: --save-at was already given; accepted once", pass, file));
            cl.config.savePass = n;
            cl.config.savePath = file;
            continue;
        }
        // --campaign=SET names the set in the option itself; "--campaign SET ELF" is sorted out below.
        if (name == "--campaign" && eq != std::string::npos) {
            // The option is entered in given here as well, so that a later plain --campaign is
            // refused as a repetition. Without this branch the table's rule for flags would refuse
            // the form with an equals sign.
            if (given.count(name)) return refuse("--campaign: already given; accepted once");
            given.emplace(name, "");
            cl.campaign = true;
            cl.campaignSet = arg.substr(eq + 1);
            if (cl.campaignSet.empty()) return refuse("--campaign=: accepted: --campaign=SET with a file name");
            continue;
        }
        // The argument straight after --campaign may be its set (or the ELF, when no other follows).
        if (name == "--campaign" && i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0) setAt = positional.size();
        const auto it = table.find(name);
        if (it == table.end()) {
            // These three are handled before the lookup and are missing from the table, so they
            // are added by hand. That way --hlep, two edits off and within its limit of 6 / 3 = 2,
            // still leads to --help.
            std::vector<std::string> names = {"--help", "--version", "--save-at"};
            for (const auto& [option, spec] : table) names.push_back(option);
            const std::string near = nearest(name, names);
            return refuse(fmt::format("{}: no such option{} (iopsim --help lists them)", name,
                                      near.empty() ? "" : fmt::format("; did you mean {}?", near)));
        }
        const OptionSpec& spec = it->second;
        std::string value;
        if (!spec.accepted) {
            if (eq != std::string::npos) return refuse(fmt::format("{}: {} takes no value", arg, name));
        } else if (eq != std::string::npos) {
            // The text after the equals sign is taken as it stands. This is the way to pass a
            // value that begins with two dashes, and --trace= passes an empty one, which the
            // option's lambda refuses.
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1].rfind("--", 0) == 0)) {
            // A value may begin with one dash, so the -1 of "--seed -1" gets as far as the
            // option's own check. Two dashes are read as the next option: in "--trace --quiet" the
            // file name is reported as missing.
            value = args[++i];
        } else {
            // An empty accepted text, as --fault has, would leave the message without an ending,
            // so it points to the help instead.
            return refuse(fmt::format("{}: a value is missing; accepted: {}", name,
                                      *spec.accepted ? spec.accepted : "see iopsim --help"));
        }
        if (!spec.repeatable) {
            // emplace leaves an existing entry alone, so first still refers to the value given the
            // first time and the message can quote it next to the new one. Even the same value
            // twice is refused.
            const auto [first, inserted] = given.emplace(name, value);
            if (!inserted)
                return refuse(fmt::format("{} {}: {} was already given{}; accepted once", name, value, name,
                                          spec.accepted ? fmt::format(" ({})", first->second) : ""));
        }
        reason.clear();
        if (!spec.take(value, cl)) {
            // An empty reason means that the lambda left the explanation to the table. Flags have
            // a null text there, which must not reach the formatter; it does not, because their
            // lambdas return true.
            const std::string accepted = reason.empty() ? fmt::format("accepted: {}", spec.accepted) : reason;
            return refuse(fmt::format("{} {}: {}", name, value, accepted));
        }
    }

    if (given.count("--expect-boards") && !cl.mergeSummaries)
        return refuse(fmt::format("--expect-boards {}: accepted only with --merge-summaries", given["--expect-boards"]));
    if (cl.mergeSummaries) {
        // Other options are refused here rather than silently ignored. The map is sorted by name,
        // so of several unsuitable options the first in that order is named, not the first one
        // typed.
        for (const auto& [option, value] : given)
            if (option != "--merge-summaries" && option != "--summary-json" && option != "--quiet" &&
                option != "--expect-boards")
                return refuse(fmt::format("{}{}{}: --merge-summaries adds up summary files; accepted with it: "
                                          "--summary-json FILE, --expect-boards N and -q",
                                          option, value.empty() ? "" : " ", value));
        // --fault is repeatable and so absent from given; the stored settings show that it was
        // used.
        if (!cl.config.faults.empty())
            return refuse("--fault: --merge-summaries adds up summary files; accepted with it: --summary-json FILE, "
                          "--expect-boards N and -q");
        if (positional.empty())
            return refuse("--merge-summaries: no file given; accepted: --merge-summaries FILE..., files --summary-json wrote");
        // In this mode the positional arguments are the summaries to add up. The return below
        // comes before the ELF rules, which would refuse a list of several files.
        cl.summaryFiles = positional;
        ParsedCommandLine r;
        r.options = std::move(cl);
        return r;
    }

    // "--campaign SET ELF": of two arguments, the one straight after --campaign is the set.
    if (cl.campaign && cl.campaignSet.empty() && positional.size() == 2 && setAt < 2) {
        // Catches the two arguments in the wrong order, as in "--campaign app.elf my.set", before
        // the ELF would be read as a list of faults.
        if (looksLikeElf(positional[setAt]))
            return refuse(fmt::format("--campaign {}: an ELF where the set file was expected; accepted: --campaign "
                                      "[SET] ELF, SET a file of --fault settings",
                                      positional[setAt]));
        // Both "--campaign my.set app.elf" (setAt 0) and "app.elf --campaign my.set" (setAt 1) end
        // with my.set as the set and app.elf as the one remaining argument. A set named with
        // --campaign=SET skips this block.
        cl.campaignSet = positional[setAt];
        positional.erase(positional.begin() + long(setAt));
    }
    // "--campaign my.set" alone: the set would be read as the ELF.
    if (cl.campaign && cl.campaignSet.empty() && positional.size() == 1 && setAt == 0 && !looksLikeElf(positional[0]))
        return refuse(fmt::format("--campaign {}: no ELF given; accepted: --campaign [SET] ELF", positional[0]));
    if (positional.empty())
        return refuse(fmt::format("no ELF given; accepted: {} (iopsim --help lists the options)", kUsage));
    // The set has been removed by now, so one argument may remain. In "--campaign --passes 2
    // my.set app.elf" the set does not follow --campaign directly, setAt stays unset, and both
    // names are still here to be refused.
    if (positional.size() > 1)
        return refuse(fmt::format("{} {}: one ELF is accepted ({})", positional[0], positional[1], kUsage));
    cl.elfPath = positional[0];
    // Asks given because the address has a default, so its value alone does not show whether the
    // option was typed.
    if (given.count("--gdb-address") && !cl.gdb)
        return refuse(fmt::format("--gdb-address {}: accepted only with --gdb PORT", cl.debug.address));
    if (cl.gdb && cl.fleet.boards > 1)
        return refuse(fmt::format("--gdb {}: serves one board; accepted without --boards N (N > 1)", cl.debug.port));
    for (const char* option : {"--campaign-json", "--campaign-baseline", "--threads"})
        if (given.count(option) && !cl.campaign)
            return refuse(fmt::format("{} {}: accepted only with --campaign", option, given[option]));
    if (cl.campaign) {
        // save-at has an entry in given although it is not in the table, so it can be checked here
        // by name like the others.
        for (const char* option : {"--boards", "--duration", "--gdb", "--count", "--console", "--save-at", "--resume"})
            if (given.count(option))
                return refuse(fmt::format("{} {}: --campaign runs a board per fault of its set; accepted without "
                                          "--boards, --duration, --gdb, --count, --console, --save-at and --resume",
                                          option, given[option]));
        for (const char* option : {"--first-board", "--summary-json"})
            if (given.count(option))
                return refuse(fmt::format("{} {}: --campaign numbers its boards by its set and reports in its table "
                                          "(--campaign-json); accepted without --first-board and --summary-json",
                                          option, given[option]));
        if (!cl.config.faults.empty())
            return refuse("--fault: --campaign takes its faults from its set; accepted: the settings in the set file");
        // Zero is also the default, so the value alone cannot tell a typed 0 from no --passes at
        // all. Only the typed one is refused; otherwise the campaign's own default of 1 pass
        // applies.
        if (given.count("--passes") && cl.config.passes == 0)
            return refuse("--passes 0: with --campaign accepted: 1 or more passes a board");
    }
    if (cl.gdb)
        for (const char* option : {"--junit", "--summary-json", "--first-board"})
            if (given.count(option))
                return refuse(fmt::format("{} {}: a debugger session serves one board and is no test run; accepted "
                                          "without --gdb",
                                          option, given[option]));
    if (given.count("--first-board") && (cl.config.savePass || !cl.resumePath.empty()))
        return refuse(fmt::format("--first-board {}: --save-at and --resume take one board by its --seed; accepted: "
                                  "--seed with the board's seed (the summary names it) instead",
                                  cl.fleet.firstBoard));
    // Not a check but a default: a soak shows its progress without --progress. A duration of 0
    // means none and does not turn it on, and neither does a debugger session.
    if (cl.fleet.durationSeconds > 0 && !cl.gdb) cl.fleet.progress = true;
    if (cl.reverse && !cl.gdb) return refuse("--reverse: accepted only with --gdb PORT");
    // An empty path means that --profile was not given, because its lambda refuses an empty name.
    if (given.count("--profile-format") && cl.profilePath.empty())
        return refuse(fmt::format("--profile-format {}: accepted only with --profile FILE", cl.profileFormat));
    // Running backwards would have to take back what the profile counted: not done.
    if (!cl.profilePath.empty() && cl.reverse)
        return refuse(fmt::format("--profile {}: a profile follows the run forwards only; accepted without --reverse",
                                  cl.profilePath));
    if (!cl.profilePath.empty() && cl.campaign)
        return refuse(fmt::format("--profile {}: --campaign runs a board per fault; accepted without --campaign "
                                  "(profile one board with its --fault settings instead)",
                                  cl.profilePath));
    // Here too given is asked, since the interval has a default that would otherwise look like a
    // typed value.
    if (given.count("--reverse-interval") && !cl.reverse)
        return refuse(fmt::format("--reverse-interval {}: accepted only with --reverse", cl.reverseInterval));
    // True for writing a saved board as well as for running on from one; the checks below treat
    // both alike.
    const bool saved = cl.config.savePass || !cl.resumePath.empty();
    if (saved && cl.fleet.boards > 1)
        return refuse(fmt::format("--boards {}: --save-at and --resume take one board; accepted: --boards 1",
                                  cl.fleet.boards));
    if ((saved || cl.reverse) && cl.config.wallClockTimer)
        return refuse("--wall-clock-timer: runs would not repeat; not accepted with --save-at, --resume or --reverse");
    // Checkpoints copy the service's objects, which only the board's own service gives up.
    if (cl.config.crypto.library && (saved || cl.reverse))
        return refuse(fmt::format("--service {}: a loaded service's objects cannot be checkpointed; accepted "
                                  "without --save-at, --resume and --reverse",
                                  given["--service"]));
    // Looks at what was typed, not at the setting, so that even --result-cache on, which is the
    // default, is refused together with a loaded library.
    if (cl.config.crypto.library && given.count("--result-cache"))
        return refuse(fmt::format("--result-cache {}: the cache is the board's own service's; accepted without "
                                  "--service",
                                  given["--result-cache"]));
    // Copied only now, so the board's configuration receives an interval just when --reverse was
    // given, whatever default cl.reverseInterval holds.
    if (cl.reverse) cl.config.reverseInterval = cl.reverseInterval;

    // Filling options is what sets a parsed command line apart from the help, version and refusal
    // results, which fill only their texts and, for a refusal, the status.
    ParsedCommandLine r;
    r.options = std::move(cl);
    return r;
}

}  // namespace iop
