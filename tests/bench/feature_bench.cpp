// What each feature a user turns on costs against the plain run: iopsim as a whole process on the
// application, a long and a short run of each setting (start-up taken off by their difference),
// all settings interleaved run by run, best of five each.
//
// Usage: feature_bench [passes of the long run, default 200; the short run makes 2].
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 5;
constexpr unsigned kShortPasses = 2;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "feature_bench: %s\n", message.c_str());
    std::exit(1);
}

// Seconds for one iopsim run, its outputs thrown away; it must end with status 0.
double iopsimSeconds(std::vector<std::string> args) {
    args.insert(args.begin(), IOPSIM_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("iopsim cannot be started");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const std::string& a : args) line += " " + a;
        die("iopsim did not end with status 0:" + line);
    }
    return seconds;
}

struct Feature {
    const char* name;
    std::vector<std::string> args;
};

}  // namespace

int main(int argc, char** argv) {
    const unsigned passes = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 10)) : 200;
    if (passes <= kShortPasses) die("the long run must make more than 2 passes");
    const std::string elf = std::string(IOP_FW_DIR) + "/app/iv_bug.elf";
    const std::string scratch = (std::filesystem::temp_directory_path() / ("feature_bench." + std::to_string(getpid()))).string();
    const std::vector<Feature> features = {
        {"plain", {}},
        {"--unaligned rotate", {"--unaligned", "rotate"}},
        {"--coverage FILE", {"--coverage", scratch + ".info"}},
        {"--count aesBlockEncrypt", {"--count", "aesBlockEncrypt"}},
        {"--trace FILE", {"--trace", scratch + ".trace"}},
    };
    std::vector<double> perPass(features.size(), 1e9);
    for (int run = 0; run < kRuns; ++run)
        for (size_t i = 0; i < features.size(); ++i) {
            auto args = [&](unsigned n) {
                std::vector<std::string> a = {"-q", "--passes", std::to_string(n)};
                a.insert(a.end(), features[i].args.begin(), features[i].args.end());
                a.push_back(elf);
                return a;
            };
            const double shortRun = iopsimSeconds(args(kShortPasses));
            const double longRun = iopsimSeconds(args(passes));
            perPass[i] = std::min(perPass[i], (longRun - shortRun) / double(passes - kShortPasses));
        }
    std::filesystem::remove(scratch + ".info");
    std::filesystem::remove(scratch + ".trace");

    std::printf("feature_bench: iopsim processes, passes %u minus %u, best of %d interleaved runs; %s\n", passes,
                kShortPasses, kRuns, elf.c_str());
    for (size_t i = 0; i < features.size(); ++i)
        std::printf("%-28s %8.3f ms/pass  %6.2f x plain\n", features[i].name, perPass[i] * 1e3, perPass[i] / perPass[0]);
    return 0;
}
