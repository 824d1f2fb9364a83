#include "sim/run/saved_board.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "sim/cpu/guest_memory.h"
#include "sim/cpu/memory_map.h"
#include "sim/run/checkpoint.h"
#include "sim/run/faults.h"

namespace iop {

namespace {

constexpr const char* kMagic = "iopsim saved board";

template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
    std::string out;
    for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

template <size_t N>
void unhex(const std::string& text, std::array<uint8_t, N>& out) {
    if (text.size() != 2 * N) throw std::runtime_error("a byte string of the wrong length");
    for (size_t i = 0; i < N; ++i) out[i] = uint8_t(std::stoul(text.substr(2 * i, 2), nullptr, 16));
}

nlohmann::json stateJson(const BoardState& s) {
    nlohmann::json objects = nlohmann::json::array();
    for (const CryptoService::Object& o : s.crypto.objects)
        objects.push_back({{"live", o.live}, {"loaded", o.loaded}, {"kind", int(o.kind)}, {"secret", hex(o.secret)},
                           {"public", hex(o.pub)}});
    nlohmann::json j{
        {"registers", s.registers},
        {"gpio", s.gpio},
        {"timer", {{"lastTicks", s.timer.lastTicks}, {"read", s.timer.read}}},
        {"crypto",
         {{"objects", objects},
          {"chain", hex(s.crypto.chain)},
          {"encryptCalls", s.crypto.encryptCalls},
          {"sharedKeyCalls", s.crypto.sharedKeyCalls},
          {"tableProducts", s.crypto.tableProducts}}},
        {"kernelCalls", s.kernelCalls},
        {"hostErrno", s.hostErrno},
        {"instructions", s.instructions},
        {"passEntries", s.passEntries},
        {"blocks",
         {s.lastBlock, s.previousBlock, s.lastBlockInstructions, s.blockEnd, s.previousBlockEnd}},
        {"flags", {s.lastBlockPass, s.uncounted, s.inExit, s.startTraced}},
        {"countOpen", s.countOpen},
        {"consoleFailures", s.consoleFailures},
        {"consoleLine", s.consoleLine},
    };
    if (s.exitStatus) j["exitStatus"] = *s.exitStatus;
    if (s.count) j["count"] = {s.count->label, s.count->calls, s.count->instructions};
    return j;
}

BoardState stateFromJson(const nlohmann::json& j) {
    BoardState s;
    s.registers = j.at("registers").get<std::array<uint32_t, 18>>();
    s.gpio = j.at("gpio").get<GpioBlock::Registers>();
    s.timer.lastTicks = j.at("timer").at("lastTicks");
    s.timer.read = j.at("timer").at("read");
    const nlohmann::json& c = j.at("crypto");
    const nlohmann::json& objects = c.at("objects");
    if (objects.size() != s.crypto.objects.size()) throw std::runtime_error("an object table of the wrong size");
    for (size_t i = 0; i < objects.size(); ++i) {
        CryptoService::Object& o = s.crypto.objects[i];
        o.live = objects[i].at("live");
        o.loaded = objects[i].at("loaded");
        o.kind = CryptoService::Kind(objects[i].at("kind").get<int>());
        unhex(objects[i].at("secret"), o.secret);
        unhex(objects[i].at("public"), o.pub);
    }
    unhex(c.at("chain"), s.crypto.chain);
    s.crypto.encryptCalls = c.at("encryptCalls");
    s.crypto.sharedKeyCalls = c.at("sharedKeyCalls");
    s.crypto.tableProducts = c.at("tableProducts");
    s.kernelCalls = j.at("kernelCalls").get<Kernel::Counts>();
    s.hostErrno = j.at("hostErrno");
    s.instructions = j.at("instructions");
    s.passEntries = j.at("passEntries");
    const auto blocks = j.at("blocks").get<std::array<uint32_t, 5>>();
    s.lastBlock = blocks[0];
    s.previousBlock = blocks[1];
    s.lastBlockInstructions = blocks[2];
    s.blockEnd = blocks[3];
    s.previousBlockEnd = blocks[4];
    const auto flags = j.at("flags").get<std::array<bool, 4>>();
    s.lastBlockPass = flags[0];
    s.uncounted = flags[1];
    s.inExit = flags[2];
    s.startTraced = flags[3];
    s.saved = true;
    s.countOpen = j.at("countOpen").get<std::vector<std::pair<uint32_t, uint64_t>>>();
    s.consoleFailures = j.at("consoleFailures");
    s.consoleLine = j.at("consoleLine");
    if (j.contains("exitStatus")) s.exitStatus = j.at("exitStatus").get<int32_t>();
    if (j.contains("count")) {
        const nlohmann::json& n = j.at("count");
        s.count = CountResult{n.at(0), n.at(1), n.at(2)};
    }
    return s;
}

nlohmann::json keyJson(const SavedBoardKey& k) {
    return {{"elfSha256", k.elfSha256}, {"seed", k.seed},   {"timerStart", k.timerStart},
            {"faults", k.faults},       {"count", k.count}, {"boardName", k.boardName}};
}

// The first setting that differs, as "NAME: the file has X, this run Y".
std::string difference(const nlohmann::json& file, const nlohmann::json& run) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"elfSha256", "ELF SHA-256"}, {"seed", "--seed"},   {"timerStart", "--timer-start"},
        {"faults", "--fault"},        {"count", "--count"}, {"boardName", "board name"}};
    for (const auto& [key, name] : kNames) {
        const nlohmann::json a = file.contains(key) ? file.at(key) : nlohmann::json();
        if (a != run.at(key)) return fmt::format("{}: the file has {}, this run {}", name, a.dump(), run.at(key).dump());
    }
    return "";
}

}  // namespace

std::string fileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return "";
    char buf[65536];
    while (in) {
        in.read(buf, sizeof buf);
        if (in.gcount() > 0) EVP_DigestUpdate(md.get(), buf, size_t(in.gcount()));
    }
    std::array<uint8_t, 32> digest{};
    unsigned len = 0;
    if (EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1) return "";
    return hex(digest);
}

SavedBoardKey savedBoardKey(const std::string& elfSha256, const BoardConfig& config) {
    return {elfSha256,
            config.crypto.seed,
            config.timerStart,
            describeFaults(config),
            config.count ? config.count->label : "",
            config.crypto.boardName};
}

bool writeSavedBoard(const std::string& path, const SavedBoardKey& key, Board& board, std::string& error) {
    nlohmann::json header{{"format", kSavedBoardFormat}, {"settings", keyJson(key)}, {"state", stateJson(board.state())}};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) {
        error = fmt::format("cannot write the saved board to {}: {}", path, std::strerror(errno));
        return false;
    }
    const std::string line = std::string(kMagic) + "\n" + header.dump() + "\n";
    bool ok = std::fwrite(line.data(), 1, line.size(), f.get()) == line.size();
    board.forEachRamPage([&](uint32_t address, std::span<const uint8_t> bytes) {
        uint8_t a[4];
        storeBe32(a, address);
        ok = ok && std::fwrite(a, 1, 4, f.get()) == 4 && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    });
    if (std::fflush(f.get()) != 0 || !ok) {
        error = fmt::format("cannot write the saved board to {}: {}", path, std::strerror(errno));
        return false;
    }
    return true;
}

std::shared_ptr<const SavedBoard> readSavedBoard(const std::string& path, const SavedBoardKey& key,
                                                 std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
        return nullptr;
    }
    std::string magic, headerLine;
    std::getline(in, magic);
    std::getline(in, headerLine);
    if (magic != kMagic) {
        error = fmt::format("{}: not a saved board (accepted: a file written by --save-at)", path);
        return nullptr;
    }
    auto saved = std::make_shared<SavedBoard>();
    try {
        const nlohmann::json header = nlohmann::json::parse(headerLine);
        const int format = header.at("format");
        if (format != kSavedBoardFormat) {
            error = fmt::format("{}: saved-board format {}, accepted: format {}", path, format, kSavedBoardFormat);
            return nullptr;
        }
        if (const std::string d = difference(header.at("settings"), keyJson(key)); !d.empty()) {
            error = fmt::format("{}: made for another run; {}", path, d);
            return nullptr;
        }
        saved->state = stateFromJson(header.at("state"));
    } catch (const std::exception& e) {
        error = fmt::format("{}: a damaged saved-board header ({})", path, e.what());
        return nullptr;
    }
    for (;;) {
        uint8_t a[4];
        if (!in.read(reinterpret_cast<char*>(a), 4)) break;
        std::vector<uint8_t> bytes(kPageSize);
        const uint32_t address = loadBe32(a);
        if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(kPageSize)) || address % kPageSize != 0 ||
            !map::inRam(address, kPageSize)) {
            error = fmt::format("{}: a damaged RAM page record at 0x{:08x}", path, address);
            return nullptr;
        }
        saved->pages.emplace_back(address, std::move(bytes));
    }
    if (in.gcount() != 0) {
        error = fmt::format("{}: the file ends inside a RAM page record", path);
        return nullptr;
    }
    return saved;
}

}  // namespace iop
