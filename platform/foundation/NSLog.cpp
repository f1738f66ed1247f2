// NSLog: one line on standard error per call.
#include <Foundation/Foundation.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace {

std::string format(const char* format, va_list args) {
    va_list measuring;
    va_copy(measuring, args);
    int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length < 0) {
        return format;  // better the bare format than no line at all
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

bool printable(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7f && byte != '\\';
}

}  // namespace

void NSLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = ::format(format, args);
    va_end(args);

    std::string line = program_invocation_short_name;
    line += ": ";
    for (char c : message) {
        auto byte = static_cast<unsigned char>(c);
        if (printable(byte)) {
            line += c;
        } else {
            static constexpr char digits[] = "0123456789abcdef";
            line += "\\x";
            line += digits[byte >> 4];
            line += digits[byte & 0xf];
        }
    }
    line += '\n';

    // One write, so that lines from several threads or processes sharing the
    // stream do not interleave.
    while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}
