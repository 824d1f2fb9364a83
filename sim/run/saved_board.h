// A board written to a file (--save-at) and read back to run on from there (--resume). The file
// is one JSON header line (format version, the ELF's SHA-256, the settings that change what a
// run does, the board's state) and then the RAM pages that are not all zeros, each as a 4-byte
// big-endian address and 4096 bytes. The crypto service's own key is not in it: it is derived
// again from the seed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/run/board.h"

namespace iop {

constexpr int kSavedBoardFormat = 1;

struct SavedBoard {
    BoardState state;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages;  // address, 4096 bytes
};

// The hex SHA-256 of a file ("" when it cannot be read).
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

// Reads a saved board for this key; null with one line in error naming what differs.
std::shared_ptr<const SavedBoard> readSavedBoard(const std::string& path, const SavedBoardKey& key,
                                                 std::string& error);

}  // namespace iop
