/*
 * Reads a whole file into memory once its type and size have passed; each failure comes back as an
 * InputFileError whose reason completes a sentence about the file.
 */
#include "sim/io/input_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace iop {

namespace {

using Kind = InputFileError::Kind;

const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
};

}  // namespace

InputFile readInputFile(const std::string& path, uint64_t maxBytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return InputFileError{Kind::Unreadable, fmt::format("cannot be opened: {}", std::strerror(errno))};
    // From here on fd is closed on each return, the error ones included.
    const FdCloser closer{fd};
    struct stat st{};
    // Asks about the open descriptor, not the path, so the file examined is the file read even if
    // the path is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        return InputFileError{Kind::Unreadable, fmt::format("cannot be examined: {}", std::strerror(errno))};
    if (!S_ISREG(st.st_mode))
        return InputFileError{Kind::NotARegularFile,
                              fmt::format("is {}, accepted: a regular file", fileKind(st.st_mode))};
    // Tested before the buffer is allocated, so maxBytes bounds the memory too. The MiB figure
    // rounds down: 1500000 shows as 1.
    if (uint64_t(st.st_size) > maxBytes)
        return InputFileError{Kind::TooLarge, fmt::format("is {} bytes, accepted: at most {} ({} MiB)", st.st_size,
                                                          maxBytes, maxBytes >> 20)};
    std::vector<uint8_t> bytes(size_t(st.st_size));
    size_t got = 0;
    // read() may return fewer bytes than asked, so the loop goes on from got; an early end of file
    // stops it, and the resize below drops the unfilled tail.
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return InputFileError{Kind::Unreadable, fmt::format("cannot be read: {}", std::strerror(errno))};
        if (n == 0) break;
        got += size_t(n);
    }
    bytes.resize(got);
    return bytes;
}

}  // namespace iop
