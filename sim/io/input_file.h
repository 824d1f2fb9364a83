// Every file iopsim reads (the ELF, a saved board, a campaign set) is read the one way: opened
// without waiting, looked at before anything is read, and taken only when it is a regular file of
// a bounded size. A FIFO with no writer would block the open for ever, /dev/zero would never end,
// and a directory would read as an empty file.
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace iop {

struct InputFileError {
    enum class Kind {
        Unreadable,       // it cannot be opened, examined or read
        NotARegularFile,  // a device, FIFO, directory or socket: refused before anything is read
        TooLarge,         // more than the caller's bound: refused before anything is read
    };
    Kind kind;
    // What is wrong, to follow the file's name: "is a FIFO, accepted: a regular file".
    std::string reason;
};

using InputFile = std::variant<std::vector<uint8_t>, InputFileError>;

// The whole of a regular file of at most maxBytes bytes. The size seen as it is opened is all that
// is read: a file that grows meanwhile is taken as it was, one that shrinks as what is left.
InputFile readInputFile(const std::string& path, uint64_t maxBytes);

}  // namespace iop
