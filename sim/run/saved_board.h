// A board written to a file (--save-at) and read back to run on from there (--resume). The file
// is a magic line, one JSON header line (format version, the ELF's SHA-256, the settings that
// change what a run does, the board's state, the number of page records), the RAM pages that are
// not all zeros, each as a 4-byte big-endian address and 4096 bytes, in ascending order, and last
// the 32-byte SHA-256 of everything before it. The crypto service's own key is not in it: it is
// derived again from the seed.
//
// A file is checked whole before any of it is used: the digest first (a file cut short, or one
// bit changed anywhere, is refused), then every record and field. The digest catches damage, not
// a file forged on purpose; such a file still gets every other check, so what is accepted is a
// board this run can take, whatever it then does.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/run/board.h"

namespace iop {

constexpr int kSavedBoardFormat = 2;

struct SavedBoard {
    BoardState state;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages;  // address, 4096 bytes; ascending
};

// The hex SHA-256 of bytes, and of a file (read as readInputFile reads; "" when it cannot be).
std::string sha256Hex(std::span<const uint8_t> bytes);
std::string fileSha256(const std::string& path);

// What makes a saved board fit a run: the ELF and the settings that change what it does.
struct SavedBoardKey {
    std::string elfSha256;
    uint64_t seed = 0;
    uint32_t timerStart = 0;
    std::vector<std::string> faults;
    std::string count;  // the --count label, "" for none
    std::string boardName;
};
SavedBoardKey savedBoardKey(const std::string& elfSha256, const BoardConfig& config);

// Writes the board; false with error set when the file cannot be written.
bool writeSavedBoard(const std::string& path, const SavedBoardKey& key, Board& board, std::string& error);

// The largest file readSavedBoard takes: a record for every page of RAM and room for the header.
constexpr uint64_t kMaxSavedBoardHeader = 16ull << 20;
uint64_t maxSavedBoardSize();

// Reads a saved board for this key (a regular file of at most maxSavedBoardSize() bytes); null with
// one line in error, starting with the path, naming what is wrong or what differs.
std::shared_ptr<const SavedBoard> readSavedBoard(const std::string& path, const SavedBoardKey& key,
                                                 std::string& error);
// The same checks on a file's bytes; name starts the error line.
std::shared_ptr<const SavedBoard> parseSavedBoard(std::span<const uint8_t> bytes, const std::string& name,
                                                  const SavedBoardKey& key, std::string& error);

}  // namespace iop
