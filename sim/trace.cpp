#include "sim/trace.h"

namespace iop {

Trace::~Trace() {
    if (file_) std::fclose(file_);
}

bool Trace::openFile(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
}

void Trace::event(const nlohmann::ordered_json& ev) {
    if (file_) {
        const std::string line = ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::fwrite(line.data(), 1, line.size(), file_);
        std::fputc('\n', file_);
    }
    if (memory_) events_.push_back(ev);
    if (listener_) listener_(ev);
}

}  // namespace iop
