// Saved boards: a run resumed from a board written at a pass start ends as the uninterrupted run
// does (console and trace from that point, the summary's figures); a file for another ELF or other
// settings is refused, naming what differs.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "board_harness.h"
#include "support/child_process.h"

#include "sim/kernel/crypto_service.h"
#include "sim/modes/fleet.h"
#include "sim/run/saved_board.h"

namespace iop::testing {
namespace {

namespace fs = std::filesystem;

// Counts the console lines that isFailureLine accepts. An empty console gives 0, and a last line
// without a newline still counts. A resumed run prints only what follows its resume point, so its
// count has to be added to the failures carried over in its summary before it equals that of a
// whole run.
uint64_t failureLines(const std::string& console) {
    uint64_t n = 0;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) n += isFailureLine(line) ? 1 : 0;
    return n;
}

// Gives each test a directory of its own and one set of run settings. The run that writes a board,
// the key that reads it back and the run that resumes it must all use these settings, because the
// reader refuses a file whose settings differ.
class SavedBoards : public ::testing::Test {
protected:
    fs::path dir;
    // Digest of the application's ELF. It goes to the saving run as elfSha256 and to the reader
    // through savedBoardKey, and the two must agree for a file to be accepted.
    std::string sha = fileSha256(applicationElf());

    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's files.
        dir = fs::path(::testing::TempDir()) / fmt::format("saved_board_{}", getpid());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Static, so that it can be handed to runElf as it is and also be called on a BoardConfig that
    // only serves to build a key. With four passes, boards saved after 0, 1 and 3 passes leave 4,
    // 3 and 1 still to run.
    static void settings(BoardConfig& c) {
        c.passes = 4;
        std::string error;
        // The fault puts failures on the console, so the comparison of failure counts works on
        // more than zeros. A failed ASSERT here leaves only this function, not the test that
        // called it.
        ASSERT_TRUE(c.faults.add("iv-ignored", error));
    }
};

TEST_F(SavedBoards, AResumedRunEndsAsTheUninterruptedOne) {
    const BoardRun whole = runElf(applicationElf(), settings);
    // 0 saves before the first pass has run, 3 leaves only the last pass to the resumed run, and 1
    // lies between.
    for (uint64_t pass : {0u, 1u, 3u}) {
        SCOPED_TRACE(fmt::format("saved after {} passes", pass));
        const std::string file = (dir / fmt::format("pass{}.board", pass)).string();
        const BoardRun saving = runElf(applicationElf(), [&](BoardConfig& c) {
            settings(c);
            c.savePass = pass;
            c.savePath = file;
            c.elfSha256 = sha;
        });
        // The saving run does not stop at the save: it goes on through all four passes, so its
        // whole console can be compared.
        EXPECT_EQ(saving.console, whole.console) << "saving changes nothing in the run";
        BoardConfig key;
        settings(key);
        std::string error;
        // The key comes from a configuration with the settings alone, without savePass or
        // savePath. On refusal the result is false and error holds the reason.
        const auto saved = readSavedBoard(file, savedBoardKey(sha, key), error);
        ASSERT_TRUE(saved) << error;

        const BoardRun resumed = runElf(applicationElf(), [&](BoardConfig& c) {
            settings(c);
            c.resume = saved;
        });
        ASSERT_LE(resumed.console.size(), whole.console.size());
        // A resumed run must not print again what came before its resume point, so its console is
        // a tail of the whole one. An empty console would pass this too; the summary figures below
        // are what rule out a run that did nothing.
        EXPECT_TRUE(whole.console.ends_with(resumed.console));
        EXPECT_EQ(resumed.summary.reason, whole.summary.reason);
        EXPECT_EQ(resumed.summary.passes, whole.summary.passes);
        // The summary's totals count from the start of the original run, not from the resume. If
        // 1000 instructions ran before the save and 3000 after it, the resumed run must report
        // 4000.
        EXPECT_EQ(resumed.summary.instructions, whole.summary.instructions);
        EXPECT_EQ(resumed.summary.leds, whole.summary.leds);
        EXPECT_EQ(resumed.summary.liveObjects, whole.summary.liveObjects);
        EXPECT_EQ(resumed.summary.registers, whole.summary.registers);
        // Failures from before the save are known only by number. With 2 carried over and 6
        // failure lines printed after resuming, the whole console must hold 8.
        EXPECT_EQ(resumed.summary.earlierFailures + failureLines(resumed.console), failureLines(whole.console));
        // The trace: a start event that says where the run resumed, then the whole run's events from there.
        ASSERT_FALSE(resumed.events.empty());
        EXPECT_EQ(resumed.events[0]["ev"], "start");
        EXPECT_EQ(resumed.events[0]["resumed"]["passes"], pass);
        // The resumed run's own start event is left out, since it carries the resume point and has
        // no equal in the whole trace. The check for an empty trace above makes begin() + 1 valid.
        const std::vector<nlohmann::ordered_json> tail(resumed.events.begin() + 1, resumed.events.end());
        // Must stop the test when it fails: the next line steps back tail.size() events from the
        // end of the whole trace, which would otherwise land before its beginning. With 100 whole
        // events and 40 resumed ones, the tail of 39 is compared with events 61 to 99.
        ASSERT_LE(tail.size(), whole.events.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), whole.events.end() - std::ptrdiff_t(tail.size())));
        EXPECT_TRUE(std::any_of(saving.status.begin(), saving.status.end(), [&](const std::string& s) {
            return s == fmt::format("iopsim: board saved to {} after {} complete passes", file, pass);
        }));
    }
}

TEST_F(SavedBoards, AFileForAnotherRunIsRefusedNamingWhatDiffers) {
    const std::string file = (dir / "a.board").string();
    // One file serves all the cases below; only the key it is read with changes.
    runElf(applicationElf(), [&](BoardConfig& c) {
        settings(c);
        c.savePass = 1;
        c.savePath = file;
        c.elfSha256 = sha;
    });
    struct Case {
        const char* name;
        std::function<void(SavedBoardKey&)> change;
        // Text the refusal must contain, or null when the file must be accepted.
        const char* named;
    };
    // The unchanged key comes first and must be accepted, which shows that each later refusal is
    // due to the one field its case changes.
    const Case cases[] = {
        {"same", [](SavedBoardKey&) {}, nullptr},
        {"another ELF", [](SavedBoardKey& k) { k.elfSha256 = fileSha256(targetElf("spin_prog")); }, "another ELF: the file's has SHA-256"},
        {"another seed", [](SavedBoardKey& k) { k.seed += 1; }, "--seed"},
        {"another timer start", [](SavedBoardKey& k) { k.timerStart = 5; }, "--timer-start"},
        {"no faults", [](SavedBoardKey& k) { k.faults.clear(); }, "--fault"},
        {"counting", [](SavedBoardKey& k) { k.count = "doKeyGenTest"; }, "--count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardConfig config;
        settings(config);
        // Built anew for each case, so that one case's change does not carry over into the next.
        SavedBoardKey key = savedBoardKey(sha, config);
        c.change(key);
        std::string error;
        const auto saved = readSavedBoard(file, key, error);
        if (!c.named) {
            EXPECT_TRUE(saved) << error;
            continue;
        }
        EXPECT_FALSE(saved);
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// A saved board as its parts: the magic line, the header, the page records, the digest.
struct SavedFile {
    // magic keeps its newline. pages holds records of 4100 bytes, each a 4-byte address with the
    // high byte first and then 4096 bytes of RAM. digest is the last 32 bytes, raw and not in hex.
    std::string magic, pages, digest;
    nlohmann::json header;

    // Expects the bytes of a well-formed file: two newlines and at least 32 bytes after them. Both
    // newlines are searched from the front, because page contents may hold newline bytes too. With
    // a 10-byte magic line and 200 characters of header, magicEnd is 10, headerEnd is 211, and the
    // parser gets 211 - 10 - 1 = 200 characters.
    explicit SavedFile(const std::string& bytes) {
        const size_t magicEnd = bytes.find('\n') + 1, headerEnd = bytes.find('\n', magicEnd) + 1;
        magic = bytes.substr(0, magicEnd);
        header = nlohmann::json::parse(bytes.substr(magicEnd, headerEnd - magicEnd - 1));
        pages = bytes.substr(headerEnd, bytes.size() - 32 - headerEnd);
        digest = bytes.substr(bytes.size() - 32);
    }
    // The file as it was, or with its digest made again to fit what was changed (a forged file).
    std::string bytes(bool redigest = false) const {
        // The digest covers everything before it, the magic line and the header's newline
        // included. The header is written out from the parsed JSON, so its spacing and key order
        // may differ from the file it was read from.
        const std::string body = magic + header.dump() + "\n" + pages;
        if (!redigest) return body + digest;
        unsigned char d[32];
        SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
        return body + std::string(reinterpret_cast<const char*>(d), 32);
    }
};

// Adds one good file, kept in memory, to the fixture. The tests damage copies of it and pass them
// to refusal, which writes them out and reads them back as a saved board.
class DamagedSavedBoards : public SavedBoards {
protected:
    std::string good;
    BoardConfig config;

    void SetUp() override {
        // Must come first: it creates the directory the good file is written to.
        SavedBoards::SetUp();
        const std::string file = (dir / "good.board").string();
        runElf(applicationElf(), [&](BoardConfig& c) {
            settings(c);
            c.savePass = 1;
            c.savePath = file;
            c.elfSha256 = sha;
        });
        good = slurp(file);
        // The same settings as the saving run's, so that a refusal comes from the damage and not
        // from a key that does not fit.
        settings(config);
    }
    // The reader's refusal of these bytes ("" when it accepts them).
    std::string refusal(const std::string& bytes) {
        const std::string file = (dir / "bad.board").string();
        // The unnamed stream closes at the end of this statement, so the bytes are on disk before
        // the reader opens the file. Each call overwrites the file of the one before.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        std::string error;
        if (readSavedBoard(file, savedBoardKey(sha, config), error)) return "";
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // Every refusal has to begin with the path, so that the user sees which file is meant.
        EXPECT_TRUE(error.starts_with(file + ": ")) << error;
        return error;
    }
};

TEST_F(DamagedSavedBoards, TheDigestCatchesACutOrAnyChangedBit) {
    const SavedFile parts(good);
    // The cases below cut after the second record, which is a real cut only when there are at
    // least three.
    ASSERT_GE(parts.pages.size(), 3 * 4100u);
    ASSERT_EQ(parts.pages.size() % 4100, 0u);
    // Offset of the first page record, which is the length of the magic line and header together.
    // A file of 12543 bytes with three records gives 12543 - 32 - 12300 = 211.
    const size_t records = good.size() - 32 - parts.pages.size();
    const std::pair<std::string, std::string> cases[] = {
        {"a cut at a page record's end", good.substr(0, records + 2 * 4100)},
        {"a cut at the first page record", good.substr(0, records)},
        {"no pages, the digest kept", good.substr(0, records) + parts.digest},
        {"the digest cut", good.substr(0, good.size() - 1)},
        {"a page record more", good.substr(0, good.size() - 32) + parts.pages.substr(0, 4100) + parts.digest},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // After a cut at a record's end, the last 32 bytes left are page contents and get taken
        // for the digest, which then does not match. A file cut shorter may have no room for a
        // digest, so either message will do.
        const std::string error = refusal(bytes);
        EXPECT_TRUE(error.find("damaged: the SHA-256 digest") != std::string::npos ||
                    error.find("ends before its digest") != std::string::npos)
            << error;
    }
    // One bit flipped anywhere past the magic line: in the header, a page address, RAM contents,
    // the digest itself.
    const size_t from = parts.magic.size(), span = good.size() - from;
    for (size_t i = 0; i < 40; ++i) {
        // Spreads 40 positions evenly over the span and shifts each by up to 6 bytes, so that they
        // do not all share one alignment. The last is 39 * span / 40 + 4, still inside the file
        // because three page records alone make the span more than 12000 bytes.
        const size_t at = from + i * span / 40 + i % 7;
        SCOPED_TRACE(fmt::format("bit {} of byte {}", i % 8, at));
        std::string flipped = good;
        flipped[at] = char(flipped[at] ^ (1 << (i % 8)));
        // Any refusal will do here, since a flip in the header may be noticed in another way than
        // by the digest. The loop over the pages below asks for the digest message itself.
        EXPECT_NE(refusal(flipped), "");
    }
    // Page addresses and contents past the header.
    for (size_t page = 0; page < parts.pages.size() / 4100; page += 1 + parts.pages.size() / 4100 / 5) {
        // Byte 2 lies in the page address, byte 21 in the contents, and byte 4099 is the last of
        // the record.
        for (const size_t offset : {size_t(2), size_t(4 + 17), size_t(4099)}) {
            std::string flipped = good;
            flipped[records + page * 4100 + offset] ^= 0x10;
            EXPECT_NE(refusal(flipped).find("damaged: the SHA-256 digest"), std::string::npos)
                << "page " << page << " byte " << offset;
        }
    }
    // The undamaged bytes take the same path through refusal and are accepted, so the refusals
    // above come from the damage.
    EXPECT_EQ(refusal(good), "");
}

// Files made on purpose, the digest fitting what was changed: each record and field is checked
// all the same, before any of it is used.
TEST_F(DamagedSavedBoards, EveryRecordAndFieldIsCheckedBehindTheDigest) {
    struct Case {
        const char* name;
        std::function<void(SavedFile&)> forge;
        const char* named;
    };
    auto setAddress = [](SavedFile& f, size_t record, uint32_t address) {
        // Writes the address high byte first: 0x10010004 becomes 10 01 00 04 at the start of the
        // record. Records count from 0, so record 1 starts at byte 4100.
        for (int i = 0; i < 4; ++i) f.pages[record * 4100 + size_t(i)] = char(address >> (24 - 8 * i));
    };
    // Each case breaks one thing. For the CPSR, the mode is the low five bits, and 0x2c0 & 0x1f is
    // 0, which names no mode. The page given twice is record 0's address copied over record 1's.
    // For the instruction count, 1 << 60 is 1152921504606846976, well above the limit of 2^53 - 1.
    const Case cases[] = {
        {"untouched", [](SavedFile&) {}, nullptr},
        {"format 1, as before digests", [](SavedFile& f) { f.header["format"] = 1; }, "saved-board format 1, accepted: format 2"},
        {"no pages at all", [](SavedFile& f) { f.pages.clear(); }, "the header names"},
        {"a page fewer than the header names",
         [](SavedFile& f) { f.pages.resize(f.pages.size() - 4100); }, "the header names"},
        {"half a page record", [](SavedFile& f) { f.pages.resize(f.pages.size() - 100); }, "the header names"},
        {"a page address off its page", [&](SavedFile& f) { setAddress(f, 1, 0x10010004); }, "RAM page record 1 at 0x10010004"},
        {"a page address outside RAM", [&](SavedFile& f) { setAddress(f, 1, 0x0d800000); }, "RAM page record 1 at 0x0d800000"},
        {"a page twice", [&](SavedFile& f) { f.pages.replace(4100, 4, f.pages.substr(0, 4)); }, "RAM page record 1"},
        {"a count without --count",
         [](SavedFile& f) { f.header["state"]["count"] = {{"label", "doKeyGenTest"}, {"calls", 1}, {"instructions", 5}}; },
         "count: the state counts 'doKeyGenTest', its settings ''"},
        {"a CPSR of no ARMv5 mode", [](SavedFile& f) { f.header["state"]["registers"][16] = 0x2c0; }, "CPSR 0x000002c0: mode 0x00"},
        {"an object of no kind", [](SavedFile& f) { f.header["state"]["crypto"]["objects"][3]["kind"] = 7; }, "kind 7"},
        {"a flag that is no bool", [](SavedFile& f) { f.header["state"]["flags"][1] = 2; }, "damaged saved-board header"},
        {"a key of odd hex", [](SavedFile& f) { f.header["state"]["crypto"]["chain"] = std::string(32, 'g'); }, "chain"},
        {"no state", [](SavedFile& f) { f.header.erase("state"); }, "damaged saved-board header"},
        {"an instruction count past 2^53",
         [](SavedFile& f) { f.header["state"]["instructions"] = uint64_t(1) << 60; },
         "instructions: 1152921504606846976, accepted: at most 2^53 - 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SavedFile f(good);
        c.forge(f);
        // The digest is made to fit, so the reader gets past that check and has to find the fault
        // in the record or field itself.
        const std::string error = refusal(f.bytes(true));
        if (!c.named) {
            EXPECT_EQ(error, "") << "a file rewritten whole, digest and all, is still a saved board";
            continue;
        }
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
    }
}

TEST_F(DamagedSavedBoards, ForeignFilesAreRefusedBeforeAnythingIsRead) {
    const std::string fifo = (dir / "fifo.board").string();
    // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader
    // that opened it in the plain way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, const char*> cases[] = {
        {dir.string(), "the file is a directory, accepted: a regular file"},
        {"/dev/zero", "the file is a character device, accepted: a regular file"},
        {fifo, "the file is a FIFO, accepted: a regular file"},
        {(dir / "none.board").string(), "the file cannot be opened: No such file or directory"},
    };
    for (const auto& [path, named] : cases) {
        std::string error;
        EXPECT_FALSE(readSavedBoard(path, savedBoardKey(sha, config), error));
        // The whole message is compared, path included, so nothing may be added to it.
        EXPECT_EQ(error, path + ": " + named);
    }
    EXPECT_NE(refusal("hello\n").find("not a saved board"), std::string::npos);
}

TEST_F(SavedBoards, TheServicesOwnKeyIsNotWritten) {
    // Handle 4's key derives from the seed: the file holds the object table only, and a board
    // resumed from it encrypts with handle 4 as the original did (the console shows it).
    const std::string file = (dir / "k.board").string();
    runElf(applicationElf(), [&](BoardConfig& c) {
        settings(c);
        // The board is saved before the first pass, when the application has not yet made any
        // objects; the check that none is live relies on this.
        c.savePass = 0;
        c.savePath = file;
        c.elfSha256 = sha;
    });
    std::ifstream in(file);
    std::string magic, header;
    std::getline(in, magic);
    std::getline(in, header);
    const auto j = nlohmann::json::parse(header);
    // The parsed JSON hands out its keys in sorted order, so the expected list is alphabetical.
    // Comparing the full list means that a field added to the crypto state fails here until
    // someone has looked at whether it gives away the key.
    std::vector<std::string> cryptoFields;
    for (const auto& [k, v] : j["state"]["crypto"].items()) cryptoFields.push_back(k);
    EXPECT_EQ(cryptoFields, (std::vector<std::string>{"chain", "encryptCalls", "objects", "sharedKeyCalls", "tableProducts"}));
    for (const auto& o : j["state"]["crypto"]["objects"]) EXPECT_FALSE(o["live"]);
}

// The service's result cache is no part of a saved board: with the cache on and off the files
// are the same bytes and the traces the same events, a file resumes with the cache either way as
// the uninterrupted run ends, and neither file nor trace holds handle 4's key in any form.
TEST_F(SavedBoards, TheResultCacheIsNotSavedAndShowsNothingOfHandle4) {
    const BoardRun whole = runElf(applicationElf(), settings);
    // Both arrays are indexed by the cache setting: 0 is off, 1 is on.
    std::string files[2];
    std::vector<nlohmann::ordered_json> events[2];
    for (bool cache : {false, true}) {
        const std::string file = (dir / fmt::format("cache{}.board", int(cache))).string();
        events[cache] = runElf(applicationElf(), [&](BoardConfig& c) {
                            settings(c);
                            c.crypto.resultCache = cache;
                            c.savePass = 2;
                            c.savePath = file;
                            c.elfSha256 = sha;
                        }).events;
        files[cache] = slurp(file);
        // Without this, two files that were never written would compare as equal.
        ASSERT_FALSE(files[cache].empty());
    }
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing two whole binary files.
    EXPECT_TRUE(files[1] == files[0]);
    EXPECT_TRUE(events[1] == events[0]);

    for (bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "saved with the cache off, resumed with it on" : "saved with it on, resumed with it off");
        BoardConfig key;
        settings(key);
        std::string error;
        // Takes the file saved with the opposite cache setting. The key leaves that setting at its
        // default both times, so it must fit either file.
        const auto saved = readSavedBoard((dir / fmt::format("cache{}.board", int(!cache))).string(),
                                          savedBoardKey(sha, key), error);
        ASSERT_TRUE(saved) << error;
        const BoardRun resumed = runElf(applicationElf(), [&](BoardConfig& c) {
            settings(c);
            c.crypto.resultCache = cache;
            c.resume = saved;
        });
        EXPECT_TRUE(whole.console.ends_with(resumed.console));
        EXPECT_EQ(resumed.summary.instructions, whole.summary.instructions);
        EXPECT_EQ(resumed.summary.passes, whole.summary.passes);
    }

    // Handle 4's key as the service derives it: SHA-256 over the label and the seed, 16 bytes.
    std::string material = "iopsim ZEPC board key";
    // Appends the seed as eight bytes, high byte first: a seed of 1 would add seven zero bytes and
    // then 01. It is the default seed, which the runs above use as well.
    for (int shift = 56; shift >= 0; shift -= 8) material.push_back(char(CryptoConfig{}.seed >> shift));
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(material.data()), material.size(), digest);
    const std::string raw(reinterpret_cast<const char*>(digest), 16);
    const std::string hex = fmt::format("{:02x}", fmt::join(digest, digest + 16, ""));
    {  // it is the key: the service's encryption under handle 4 is AES under it
        CryptoService service{CryptoConfig{}};
        // With a zero IV there is nothing to mix into the block, so the service's result can be
        // compared with plain AES on that block.
        std::array<uint8_t, 16> iv{}, block{}, ours{}, theirs{};
        ASSERT_EQ(service.encrypt(CryptoService::kBoardKeyHandle, iv, block, ours), kZepcOk);
        const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                                 EVP_CIPHER_CTX_free);
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, digest, nullptr), 1);
        // One full 16-byte block comes out of this call at once, so no final call is needed.
        EXPECT_EQ(EVP_EncryptUpdate(c.get(), theirs.data(), &n, block.data(), 16), 1);
        // Stops the test on a mismatch: the searches below would find nothing if they looked for
        // the wrong key, and would pass without proving anything.
        ASSERT_EQ(ours, theirs);
    }
    std::string trace;
    for (const auto& e : events[1]) trace += e.dump() + "\n";
    // Looks for the key both as its 16 raw bytes and as 32 lowercase hex digits. The files and
    // traces with the cache on stand for both settings, as they were compared with the others
    // above.
    for (const std::string& form : {raw, hex}) {
        EXPECT_EQ(files[1].find(form), std::string::npos);
        EXPECT_EQ(trace.find(form), std::string::npos);
    }
}

}  // namespace
}  // namespace iop::testing
