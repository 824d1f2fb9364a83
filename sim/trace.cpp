/*
 * Turns each event into one line of JSON and hands it to whichever outputs are set: a file, a
 * listener, a list in memory. Lines are dumped strictly first and escaped only when a string is
 * not UTF-8; jsonText undoes that escaping. The first write error is kept in error_, which stops
 * further file output and decides what close() returns.
 */
#include "sim/trace.h"

#include "sim/io/output_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace iop {

namespace {

// The text with U+FFFD in place of each byte that is not part of a UTF-8 character, as nlohmann's
// own replacing dump makes it.
std::string replaceInvalid(const std::string& text) {
    // Parsing the dump again strips its quotes and escapes, so the result can be compared with the
    // input: equal means the text was valid.
    return nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    // Unsigned, so a byte from 0x80 up cannot become a negative index. 0x0a gives "0a".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// A string alone (an array's element, or the whole value) that is not UTF-8, as an object.
template <class Json>
Json escapedString(const std::string& text) {
    const std::string readable = replaceInvalid(text);
    return readable == text ? Json(text) : Json{{"text", readable}, {"textHex", hexOf(text)}};
}

template <class Json>
Json escaped(const Json& value) {
    if (value.is_string()) return escapedString<Json>(value.template get_ref<const std::string&>());
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it->is_string()) {
                const std::string& text = it->template get_ref<const std::string&>();
                const std::string readable = replaceInvalid(text);
                out[it.key()] = readable;
                // The hex goes beside the member, not in a nested object, so the member stays a
                // string for readers that ignore the bytes.
                if (readable != text) out[it.key() + "Hex"] = hexOf(text);
            } else {
                out[it.key()] = escaped(*it);
            }
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) out.push_back(escaped(element));
        return out;
    }
    return value;
}

template <class Json>
std::string line(const Json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::type_error&) {
        // A string that is not UTF-8 (nlohmann's error 316): written escaped, nothing lost.
    }
    return escaped(value).dump();
}

}  // namespace

std::string traceAddress(uint32_t address) { return fmt::format("0x{:08x}", address); }

std::string jsonLine(const nlohmann::json& value) { return line(value); }
std::string jsonLine(const nlohmann::ordered_json& value) { return line(value); }

std::string jsonText(const nlohmann::json& object, const std::string& key) {
    const auto hex = object.find(key + "Hex");
    if (hex == object.end()) return object.at(key).get<std::string>();
    const std::string& digits = hex->get_ref<const std::string&>();
    // Checked before std::stoi, which would take a sign or a space in a pair. Only lower case
    // passes, as hexOf writes it.
    if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdef") != std::string::npos)
        throw std::runtime_error(fmt::format("{}Hex: not a hex byte string", key));
    std::string bytes;
    for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back(char(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Closing can still find a write error and call the error listener, so what that listener refers
// to must outlive the trace.
Trace::~Trace() { close(); }

bool Trace::close() {
    if (file_) {
        // ferror may report an older failure while fflush succeeds; a cleared errno then gives
        // "write error", not an unrelated reason.
        errno = 0;
        if ((std::fflush(file_) != 0 || std::ferror(file_)) && error_.empty()) writeFailed(errno);
        if (std::fclose(file_) != 0 && error_.empty()) writeFailed(errno);
        // Makes a second close() do nothing but return the same result.
        file_ = nullptr;
    }
    return error_.empty();
}

void Trace::writeFailed(int err) {
    if (!error_.empty()) return;
    error_ = err ? outputErrorText(err) : "write error";
    if (errorListener_) errorListener_();
}

bool Trace::openFile(const std::string& path) {
    file_ = openOutputFile(path);
    return file_ != nullptr;
}

void Trace::event(nlohmann::ordered_json ev) {
    // Stamped before any output, so all of them see the same event.
    if (clock_) {
        const Stamp at = clock_();
        ev["insn"] = at.instructions;
        ev["pass"] = at.pass;
    }
    if (file_ && error_.empty()) {
        const std::string line = jsonLine(ev);
        // Buffered: a full disk shows at the flush a write triggers, or at close().
        errno = 0;
        if ((std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fputc('\n', file_) == EOF) &&
            error_.empty())
            writeFailed(errno);
    }
    if (listener_) listener_(ev);
    // Last, because the move empties ev.
    if (memory_) events_.push_back(std::move(ev));
}

}  // namespace iop
