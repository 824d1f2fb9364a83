/*
 * Writes a board's whole state to a file and reads it back, refusing a file that is damaged or was
 * made under other settings. The file is a magic line, one line of JSON (format, settings, state,
 * page count), the RAM pages as records of address and contents, and a SHA-256 digest of
 * everything before it. Writing turns the board into these parts in that order. Reading checks
 * magic, format, digest, settings, page records and state in turn, and hands out a board only when
 * all of them pass. The JSON builders and readers come in pairs that must name the same fields.
 */
#include "sim/run/saved_board.h"
#include "sim/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "sim/cpu/guest_memory.h"
#include "sim/cpu/memory_map.h"
#include "sim/history/ram_history.h"
#include "sim/io/hex.h"
#include "sim/io/input_file.h"
#include "sim/io/output_file.h"

namespace iop {

namespace {

// The newline belongs to the magic, so the JSON header starts right behind it and runs to the next
// newline.
constexpr std::string_view kMagic = "iopsim saved board\n";
constexpr size_t kPageRecord = 4 + kPageSize;
constexpr size_t kDigestSize = 32;
// An upper bound for the size limit: all pages from address 0 to the end of the bound page, plus
// those of application RAM.
constexpr uint64_t kRamPages = (uint64_t(map::kBoundPageBase) + map::kBoundPageSize + map::kAppRamSize) / kPageSize;

constexpr uint64_t kMaxCount = (uint64_t(1) << 53) - 1;

using Digest = std::array<uint8_t, kDigestSize>;

// One object hashes one stream: add may be called many times, but finish ends the stream and
// nothing may be added after it.
class Sha256 {
public:
    Sha256() : md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
    }
    void add(std::span<const uint8_t> bytes) { EVP_DigestUpdate(md_.get(), bytes.data(), bytes.size()); }
    Digest finish() {
        Digest d{};
        unsigned len = 0;
        EVP_DigestFinal_ex(md_.get(), d.data(), &len);
        return d;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md_;
};

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

template <size_t N>
void unhex(const nlohmann::json& j, const char* field, std::array<uint8_t, N>& out) {
    const std::string& text = j.at(field).get_ref<const std::string&>();
    // The length is checked before decoding, so the text fills the array exactly: a 32-byte field
    // takes 64 digits. A missing field or one that is not a string already throws in the line
    // above.
    if (text.size() != 2 * N)
        throw std::runtime_error(fmt::format("{}: {} hex digits, accepted: {}", field, text.size(), 2 * N));
    if (!fromHex(text, out, HexDigits::LowerCase))
        throw std::runtime_error(fmt::format("{}: not lower-case hex digits", field));
}

// stateFromJson reads back what is built here. A field added, renamed or moved on one side must
// change on the other too, and files already written then no longer fit the format number they
// carry.
nlohmann::json stateJson(const BoardState& s) {
    nlohmann::json objects = nlohmann::json::array();
    for (const CryptoService::Object& o : s.crypto.objects)
        objects.push_back({{"live", o.live}, {"loaded", o.loaded}, {"kind", int(o.kind)}, {"secret", toHex(o.secret)},
                           {"public", toHex(o.pub)}});
    // The entries of "blocks" and "flags" have no names, only positions: the reader takes them by
    // index, so their order is part of the file format.
    nlohmann::json j{
        {"registers", s.registers},
        {"gpio", s.gpio},
        {"timer", {{"lastTicks", s.timer.lastTicks}, {"read", s.timer.read}}},
        {"crypto",
         {{"objects", objects},
          {"chain", toHex(s.crypto.chain)},
          {"encryptCalls", s.crypto.encryptCalls},
          {"sharedKeyCalls", s.crypto.sharedKeyCalls},
          {"tableProducts", s.crypto.tableProducts}}},
        {"kernelCalls", s.kernelCalls},
        {"hostErrno", s.hostErrno},
        {"instructions", s.count.instructions},
        {"passEntries", s.control.passEntries},
        {"blocks",
         {s.count.lastBlock, s.count.previousBlock, s.count.lastBlockInstructions, s.count.blockEnd,
          s.count.previousBlockEnd}},
        {"flags", {s.control.lastBlockPass, s.count.uncounted, s.control.inExit, s.startTraced}},
        {"countOpen", s.functionCount ? s.functionCount->open : std::vector<std::pair<uint32_t, uint64_t>>{}},
        {"consoleFailures", s.console.failures},
        {"consoleLine", s.console.line},
    };
    // An exit status and a count are written only when the board has them. The reader tests
    // whether the member is there, so an absent one stays unset instead of turning into 0.
    if (s.control.exitStatus) j["exitStatus"] = *s.control.exitStatus;
    if (const std::optional<FunctionCount::State>& c = s.functionCount)
        j["count"] = {{"label", c->result.label}, {"calls", c->result.calls}, {"instructions", c->result.instructions}};
    return j;
}

// The state as the file has it, every field of the type and in the range the board takes; throws
// naming the field otherwise.
BoardState stateFromJson(const nlohmann::json& j, const SavedBoardKey& key) {
    // Filled field by field, while a missing member or a wrong JSON type throws from the JSON
    // library. parseSavedBoard catches that and drops the half-filled state with it.
    BoardState s;
    s.registers = j.at("registers").get<std::array<uint32_t, 18>>();
    // Unicorn aborts the process when given a CPSR of no mode the core has.
    if (!isArmv5Mode(s.registers[16]))
        throw std::runtime_error(fmt::format("CPSR 0x{:08x}: mode 0x{:02x}, accepted: an ARMv5 mode (usr, fiq, irq, "
                                             "svc, abt, und, sys)",
                                             s.registers[16], s.registers[16] & 0x1f));
    s.gpio = j.at("gpio").get<GpioBlock::Registers>();
    s.timer.lastTicks = j.at("timer").at("lastTicks").get<uint64_t>();
    s.timer.read = j.at("timer").at("read").get<bool>();
    const nlohmann::json& c = j.at("crypto");
    const nlohmann::json& objects = c.at("objects");
    // The board has a fixed number of object slots and an object's place in the list is its slot,
    // so dead objects are in the list too and a shorter or longer list is refused.
    if (!objects.is_array() || objects.size() != s.crypto.objects.size())
        throw std::runtime_error(fmt::format("crypto objects: {} entries, accepted: {}", objects.size(),
                                             s.crypto.objects.size()));
    for (size_t i = 0; i < objects.size(); ++i) {
        CryptoService::Object& o = s.crypto.objects[i];
        o.live = objects[i].at("live").get<bool>();
        o.loaded = objects[i].at("loaded").get<bool>();
        // Read as a plain int and checked against both ends of the enum before the cast, so that
        // no value outside the enum reaches the crypto service.
        const int kind = objects[i].at("kind").get<int>();
        if (kind < int(CryptoService::Kind::PrivateKey) || kind > int(CryptoService::Kind::AesKey))
            throw std::runtime_error(fmt::format("crypto object {}: kind {}, accepted: 0 to {}", i, kind,
                                                 int(CryptoService::Kind::AesKey)));
        o.kind = CryptoService::Kind(kind);
        unhex(objects[i], "secret", o.secret);
        unhex(objects[i], "public", o.pub);
    }
    unhex(c, "chain", s.crypto.chain);
    s.crypto.encryptCalls = c.at("encryptCalls").get<uint64_t>();
    s.crypto.sharedKeyCalls = c.at("sharedKeyCalls").get<uint64_t>();
    s.crypto.tableProducts = c.at("tableProducts").get<uint64_t>();
    s.kernelCalls = j.at("kernelCalls").get<Kernel::Counts>();
    s.hostErrno = j.at("hostErrno").get<uint32_t>();
    s.count.instructions = j.at("instructions").get<uint64_t>();
    s.control.passEntries = j.at("passEntries").get<uint64_t>();
    // As the command line's counts: far beyond any run, and the budget's sums stay exact.
    for (const auto& [field, value] :
         {std::pair{"instructions", s.count.instructions}, {"passEntries", s.control.passEntries}})
        if (value > kMaxCount)
            throw std::runtime_error(fmt::format("{}: {}, accepted: at most 2^53 - 1", field, value));
    // Same order as in stateJson: last block, previous block, instructions of the last block, then
    // the ends of the two blocks.
    const auto blocks = j.at("blocks").get<std::array<uint32_t, 5>>();
    s.count.lastBlock = blocks[0];
    s.count.previousBlock = blocks[1];
    s.count.lastBlockInstructions = blocks[2];
    s.count.blockEnd = blocks[3];
    s.count.previousBlockEnd = blocks[4];
    const auto flags = j.at("flags").get<std::array<bool, 4>>();
    s.control.lastBlockPass = flags[0];
    s.count.uncounted = flags[1];
    s.control.inExit = flags[2];
    s.startTraced = flags[3];
    s.saved = true;
    // Held aside until it is known whether the state has a count. With one, the list moves into
    // it; without one, it must be empty, which is checked at the end.
    auto open = j.at("countOpen").get<std::vector<std::pair<uint32_t, uint64_t>>>();
    s.console.failures = j.at("consoleFailures").get<uint64_t>();
    s.console.line = jsonText(j, "consoleLine");
    if (j.contains("exitStatus")) s.control.exitStatus = j.at("exitStatus").get<int32_t>();
    // A count goes with the --count that made it: the board counts only what its settings name.
    if (j.contains("count")) {
        const nlohmann::json& n = j.at("count");
        s.functionCount = FunctionCount::State{
            CountResult{jsonText(n, "label"), n.at("calls").get<uint64_t>(), n.at("instructions").get<uint64_t>()},
            std::move(open)};
    }
    // The settings in the header were compared with this run's before, but the state carries its
    // own label, and the two parts of the header could still disagree.
    const std::string counted = s.functionCount ? s.functionCount->result.label : "";
    if (counted != key.count)
        throw std::runtime_error(fmt::format("count: the state counts '{}', its settings '{}'", counted, key.count));
    if (!s.functionCount && !open.empty())
        throw std::runtime_error("countOpen: open counts without a count");
    return s;
}

// The member names must match the table in difference: a setting added here but not there would be
// saved and never compared.
nlohmann::json keyJson(const SavedBoardKey& k) {
    return {{"elfSha256", k.elfSha256}, {"seed", k.seed},   {"timerStart", k.timerStart},
            {"faults", k.faults},       {"count", k.count}, {"boardName", k.boardName}};
}

// The first setting that differs, as "NAME: the file has X, this run Y". The run's settings are
// compared as the file would hold them (strings that are not UTF-8 escaped as jsonLine does).
std::string difference(const nlohmann::json& file, const SavedBoardKey& key) {
    // The order decides which difference is reported when several settings differ: the ELF comes
    // first, since with another program the rest matters little.
    static const std::pair<const char*, const char*> kNames[] = {
        {"elfSha256", "ELF SHA-256"}, {"seed", "--seed"},   {"timerStart", "--timer-start"},
        {"faults", "--fault"},        {"count", "--count"}, {"boardName", "board name"}};
    const nlohmann::json run = nlohmann::json::parse(jsonLine(keyJson(key)));
    // An absent member reads as null. Absent on both sides counts as equal, absent on one side as
    // a difference, so a string held in its escaped form under the "Hex" name never equals one
    // held plainly.
    auto member = [](const nlohmann::json& j, const std::string& name) {
        return j.contains(name) ? j.at(name) : nlohmann::json();
    };
    for (const auto& [field, name] : kNames) {
        const std::string hexName = std::string(field) + "Hex";
        if (member(file, field) != member(run, field) || member(file, hexName) != member(run, hexName)) {
            if (field == std::string_view("elfSha256"))
                return fmt::format("another ELF: the file's has SHA-256 {}, this one {}", jsonLine(member(file, field)),
                                   jsonLine(member(run, field)));
            return fmt::format("{}: the file has {}, this run {}", name, jsonLine(member(file, field)),
                               jsonLine(member(run, field)));
        }
    }
    return "";
}

// Closes the file on an early exit. The normal path in writeSavedBoard releases the pointer and
// closes it by hand, because a deleter cannot report that the close failed.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string sha256Hex(std::span<const uint8_t> bytes) {
    Sha256 sha;
    sha.add(bytes);
    return toHex(sha.finish());
}

// Reads the whole file into memory, with no limit on its size in effect. A read error yields no
// digest rather than a message, so the caller has to tell the two apart.
std::string fileSha256(const std::string& path) {
    const InputFile file = readInputFile(path, UINT64_MAX);
    const auto* bytes = std::get_if<std::vector<uint8_t>>(&file);
    return bytes ? sha256Hex(*bytes) : "";
}

// The values fill the struct by position, so their order must follow its fields. Runs that differ
// in one of them cannot share a saved board.
SavedBoardKey savedBoardKey(const std::string& elfSha256, const BoardConfig& config) {
    return {elfSha256,
            config.crypto.seed,
            config.timerStart,
            config.faults.describe(),
            config.count ? config.count->label : "",
            config.crypto.boardName};
}

uint64_t maxSavedBoardSize() { return kMagic.size() + kMaxSavedBoardHeader + kRamPages * kPageRecord + kDigestSize; }

bool writeSavedBoard(const std::string& path, const SavedBoardKey& key, Board& board, std::string& error) {
    // Collected first because the header, which comes before the records, states their number. The
    // spans are views, so the board must not run or change its RAM until the last record is
    // written.
    std::vector<std::pair<uint32_t, std::span<const uint8_t>>> pages;
    board.forEachRamPage([&](uint32_t address, std::span<const uint8_t> bytes) { pages.emplace_back(address, bytes); });
    const nlohmann::json header{{"format", kSavedBoardFormat},
                                {"settings", keyJson(key)},
                                {"state", stateJson(board.state())},
                                {"pages", pages.size()}};
    std::string text(kMagic);
    text += jsonLine(header);
    text += '\n';
    // Opened only after the header text is complete: an exception while building it leaves the
    // file at this path untouched.
    std::unique_ptr<std::FILE, FileCloser> f(openOutputFile(path));
    if (!f) {
        error = fmt::format("cannot write the saved board to {}: {}", path, outputErrorText(errno));
        return false;
    }
    Sha256 sha;
    // Hashes and writes the same bytes, so the digest covers the magic, the header and each
    // record. The digest itself goes out by a plain fwrite, as it cannot cover itself.
    auto put = [&](std::span<const uint8_t> bytes) {
        sha.add(bytes);
        return std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    };
    bool ok = put(bytesOf(text));
    for (const auto& [address, bytes] : pages) {
        uint8_t a[4];
        // A fixed byte order makes the file independent of the host: address 0x00012000 is stored
        // as 00 01 20 00.
        storeBe32(a, address);
        ok = ok && put(a) && put(bytes);
    }
    const Digest digest = sha.finish();
    ok = ok && std::fwrite(digest.data(), 1, digest.size(), f.get()) == digest.size();
    // The flush and the close stand left of the &&, so they run even after a failed write.
    // Buffered bytes may reach the disk only here, so a full disk can show up this late.
    ok = std::fflush(f.get()) == 0 && ok;
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok) {
        error = fmt::format("cannot write the saved board to {}: {}", path, outputErrorText(errno));
        return false;
    }
    return true;
}

std::shared_ptr<const SavedBoard> readSavedBoard(const std::string& path, const SavedBoardKey& key,
                                                 std::string& error) {
    // The limit is the largest size a valid file can have, so a huge file given by mistake is
    // refused by the reader.
    const InputFile file = readInputFile(path, maxSavedBoardSize());
    if (const auto* e = std::get_if<InputFileError>(&file)) {
        error = fmt::format("{}: the file {}", path, e->reason);
        return nullptr;
    }
    return parseSavedBoard(std::get<std::vector<uint8_t>>(file), path, key, error);
}

std::shared_ptr<const SavedBoard> parseSavedBoard(std::span<const uint8_t> bytes, const std::string& name,
                                                  const SavedBoardKey& key, std::string& error) {
    auto refuse = [&](std::string what) {
        error = fmt::format("{}: {}", name, what);
        return nullptr;
    };
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.starts_with(kMagic)) return refuse("not a saved board (accepted: a file written by --save-at)");
    // Page contents may hold newline bytes as well, but the first one after the magic ends the
    // header, which is written as a single line.
    const size_t headerEnd = text.find('\n', kMagic.size());
    if (headerEnd == std::string_view::npos) return refuse("the file ends inside its header line");
    const std::string_view headerText = text.substr(kMagic.size(), headerEnd - kMagic.size());
    nlohmann::json header;
    std::string headerError;
    // A parse error is only remembered here. If the digest is wrong too, the damage is the better
    // message, so the error is reported after that check. Until then the header stays null, and
    // the format test below skips it.
    try {
        header = nlohmann::json::parse(headerText);
    } catch (const std::exception& e) {
        headerError = e.what();
    }
    // A file of another format has another layout (format 1 had no digest): say so first.
    if (header.is_object() && header.contains("format") &&
        !(header["format"].is_number_integer() && header["format"] == kSavedBoardFormat))
        return refuse(fmt::format("saved-board format {}, accepted: format {} (written by this iopsim's --save-at)",
                                  jsonLine(header["format"]), kSavedBoardFormat));

    // Nothing of the file is taken before its digest is found right: a cut or a flipped bit
    // anywhere shows here.
    const size_t records = headerEnd + 1;
    // This also guarantees that digestAt is not below records, so the unsigned subtraction for the
    // record bytes further down cannot wrap.
    if (bytes.size() < records + kDigestSize)
        return refuse(fmt::format("the file ends before its digest ({} bytes; cut short)", bytes.size()));
    const size_t digestAt = bytes.size() - kDigestSize;
    Sha256 sha;
    sha.add(bytes.first(digestAt));
    const Digest want = sha.finish();
    if (!std::equal(want.begin(), want.end(), bytes.begin() + std::ptrdiff_t(digestAt)))
        return refuse(fmt::format("damaged: the SHA-256 digest at its end does not match its {} bytes (cut short, "
                                  "or changed since --save-at wrote it)",
                                  bytes.size()));
    if (!headerError.empty()) return refuse(fmt::format("a damaged saved-board header ({})", headerError));

    auto saved = std::make_shared<SavedBoard>();
    try {
        if (!header.is_object()) throw std::runtime_error("not a JSON object");
        // Settings come before pages and state, so a file from another run is reported as such and
        // not as a damaged header.
        if (const std::string d = difference(header.at("settings"), key); !d.empty())
            return refuse(fmt::format("made for another run; {}", d));
        const uint64_t pages = header.at("pages").get<uint64_t>();
        const uint64_t recordBytes = digestAt - records;
        // The size is divided instead of multiplying the page count, which comes from the file and
        // could overflow. For 3 pages the records must take exactly 3 * kPageRecord bytes; one
        // byte more leaves a remainder of 1.
        if (recordBytes % kPageRecord != 0 || recordBytes / kPageRecord != pages)
            return refuse(fmt::format("the header names {} RAM pages, the file holds {} bytes of page records "
                                      "(accepted: {} bytes a page)",
                                      pages, recordBytes, kPageRecord));
        for (uint64_t i = 0; i < pages; ++i) {
            const uint8_t* record = bytes.data() + records + i * kPageRecord;
            const uint32_t address = loadBe32(record);
            // Each address must be strictly above the last one, which rules out duplicates as well
            // as disorder, so a page is given at most once.
            if (address % kPageSize != 0 || !map::inRam(address, kPageSize) ||
                (!saved->pages.empty() && address <= saved->pages.back().first))
                return refuse(fmt::format("RAM page record {} at 0x{:08x}: accepted: a page-aligned RAM address, "
                                          "above the record before it",
                                          i, address));
            // The contents are copied, so the result does not depend on the caller's bytes. The
            // first 4 bytes of the record are the address.
            saved->pages.emplace_back(address, std::vector<uint8_t>(record + 4, record + kPageRecord));
        }
        saved->state = stateFromJson(header.at("state"), key);
    } catch (const std::exception& e) {
        return refuse(fmt::format("a damaged saved-board header ({})", e.what()));
    }
    return saved;
}

}  // namespace iop
