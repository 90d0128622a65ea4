#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vt {

// Log lines go to standard error as "[Tag] message". The message is a fixed format text whose
// placeholders (%@ %d %i %u %ld %lu %lld %llu %zu %f %.Nf %s, and %% for a literal percent sign)
// are replaced, in order, by the arguments. Control characters in argument values are escaped
// (\n, \r, \t, \xHH) so that one call always prints exactly one line; the format itself is trusted.
//
//   logLine("Vellumtide IMAP", "Connected to %@:%d", host, port);
//
// Never pass a password, token, authorization code or credential JSON as an argument.

// One argument of a log line: its text, and for floating-point values the number itself, so that
// "%.0f" rounds it as printf would.
struct LogValue {
    std::string text;
    bool isFloating = false;
    double number = 0;

    LogValue(std::string_view s);
    LogValue(const std::string& s);
    LogValue(const char* s);
    LogValue(bool v);
    LogValue(double v);
    LogValue(float v) : LogValue(static_cast<double>(v)) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    LogValue(T v) : text(std::to_string(v)) {}
};

// Formats without printing: "[Tag] message", without the newline.
std::string formatLogLine(std::string_view tag, std::string_view format, const std::vector<LogValue>& values);
void emitLogLine(std::string_view tag, std::string_view format, const std::vector<LogValue>& values);

template <class... Args>
void logLine(std::string_view tag, std::string_view format, const Args&... args) {
    emitLogLine(tag, format, std::vector<LogValue>{LogValue(args)...});
}

// Tests capture log lines: while a sink is set, every line goes to it (without the newline)
// instead of standard error. Passing an empty function restores standard error. Thread-safe.
using LogSink = std::function<void(const std::string& line)>;
void setLogSink(LogSink sink);

}  // namespace vt
