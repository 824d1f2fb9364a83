// The folders of sim/ in layers: a folder includes only from the folders below it (trace.h is
// for all). A file that reaches up makes two rooms depend on each other.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Top first, as docs/contributing.md's Layout lists them.
const std::vector<std::string> kLayers = {"report", "modes", "run",     "debug", "analysis", "machine",
                                          "history", "kernel", "curve", "devices", "io",      "cpu"};

int layerOf(const std::string& folder) {
    for (size_t i = 0; i < kLayers.size(); ++i)
        if (kLayers[i] == folder) return int(i);
    return -1;
}

TEST(Layering, EveryFolderIncludesOnlyFromFoldersBelowIt) {
    const fs::path sim = fs::path(IOP_SOURCE_DIR) / "sim";
    const std::regex include(R"(#include\s+"sim/([a-z_]+)/)");
    for (const fs::directory_entry& dir : fs::directory_iterator(sim)) {
        if (!dir.is_directory()) continue;
        const std::string folder = dir.path().filename().string();
        const int layer = layerOf(folder);
        EXPECT_GE(layer, 0) << "sim/" << folder << "/ is in no layer";
        for (const fs::directory_entry& file : fs::directory_iterator(dir.path())) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (!std::regex_search(line, m, include) || m[1] == folder) continue;
                const int to = layerOf(m[1]);
                EXPECT_GT(to, layer) << file.path().lexically_relative(sim).string() << " includes from sim/" << m[1]
                                     << "/, which is not below sim/" << folder << "/";
            }
        }
    }
}

}  // namespace
