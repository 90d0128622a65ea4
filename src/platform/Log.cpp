/*
 * Turns a format text and its arguments into one line and delivers it to the installed sink or to
 * standard error. emitLogLine formats before it takes the mutex, which then covers both the
 * delivery and any change of sink, so lines from several threads do not mix.
 */
#include "platform/Log.h"

#include <cstdio>
#include <mutex>

namespace vt {

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

LogSink& sinkSlot() {
    static LogSink sink;
    return sink;
}

void appendEscaped(std::string& out, std::string_view value) {
    static const char* hex = "0123456789abcdef";
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative control codes and pass
    // through unchanged; 0x1b becomes \x1b.
    for (unsigned char c : value) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 0xf];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
}

}  // namespace

LogValue::LogValue(std::string_view s) : text(s) {}
LogValue::LogValue(const std::string& s) : text(s) {}
LogValue::LogValue(const char* s) : text(s ? s : "(null)") {}
LogValue::LogValue(bool v) : text(v ? "true" : "false") {}
LogValue::LogValue(double v) : isFloating(true), number(v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    text = buf;
}

std::string formatLogLine(std::string_view tag, std::string_view format, const std::vector<LogValue>& values) {
    std::string out;
    out.reserve(tag.size() + format.size() + 16);
    out += '[';
    out += tag;
    out += "] ";
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // A conversion: optional precision (".N"), optional length (l, ll, z), then the letter.
        size_t j = i + 1;
        int precision = -1;
        if (j < format.size() && format[j] == '.') {
            ++j;
            precision = 0;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') precision = precision * 10 + (format[j++] - '0');
        }
        while (j < format.size() && (format[j] == 'l' || format[j] == 'z' || format[j] == 'h' || format[j] == 'q')) ++j;
        if (j >= format.size() || std::string_view("@dDiuUxXfgeEsc").find(format[j]) == std::string_view::npos) {
            // Only the percent sign is copied and i stays on it, so the text after it is scanned
            // normally: "50% done" comes out as written and uses up no argument.
            out += c;  // not a conversion this logger knows: keep the text as written
            continue;
        }
        char conv = format[j];
        if (next < values.size()) {
            const LogValue& v = values[next++];
            // With 2.345, "%.1f" prints 2.3. Under another letter, such as %d or %@, a
            // floating-point value appears as its prepared %g text, and any precision is ignored.
            if (v.isFloating && (conv == 'f' || conv == 'g' || conv == 'e')) {
                char buf[64];
                std::snprintf(buf, sizeof buf, conv == 'f' ? "%.*f" : (conv == 'g' ? "%.*g" : "%.*e"),
                              precision < 0 ? 6 : precision, v.number);
                out += buf;
            } else {
                appendEscaped(out, v.text);
            }
        } else {
            // Too few arguments leave this mark in the line; surplus ones are dropped.
            out += "(missing)";
        }
        i = j;
    }
    return out;
}

void emitLogLine(std::string_view tag, std::string_view format, const std::vector<LogValue>& values) {
    std::string line = formatLogLine(tag, format, values);
    std::lock_guard lock(sinkMutex());
    if (sinkSlot()) {
        // Runs with the mutex held, which is not recursive: a sink must not log or call setLogSink
        // itself.
        sinkSlot()(line);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void setLogSink(LogSink sink) {
    // Waits for a sink call in progress, so the old sink is no longer running once this returns.
    std::lock_guard lock(sinkMutex());
    sinkSlot() = std::move(sink);
}

}  // namespace vt
