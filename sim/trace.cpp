#include "sim/trace.h"

#include <cerrno>
#include <cstring>

namespace iop {

Trace::~Trace() { close(); }

bool Trace::close() {
    if (file_) {
        errno = 0;
        if ((std::fflush(file_) != 0 || std::ferror(file_)) && error_.empty()) writeFailed(errno);
        if (std::fclose(file_) != 0 && error_.empty()) writeFailed(errno);
        file_ = nullptr;
    }
    return error_.empty();
}

void Trace::writeFailed(int err) {
    if (!error_.empty()) return;
    error_ = err ? std::strerror(err) : "write error";
    if (errorListener_) errorListener_();
}

bool Trace::openFile(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

void Trace::event(nlohmann::ordered_json ev) {
    if (clock_) {
        const Stamp at = clock_();
        ev["insn"] = at.instructions;
        ev["pass"] = at.pass;
    }
    if (file_ && error_.empty()) {
        const std::string line = ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Buffered: a full disk shows at the flush a write triggers, or at close().
        errno = 0;
        if ((std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fputc('\n', file_) == EOF) &&
            error_.empty())
            writeFailed(errno);
    }
    if (listener_) listener_(ev);
    if (memory_) events_.push_back(std::move(ev));
}

}  // namespace iop
