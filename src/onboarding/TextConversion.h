#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace vt {

// UTF-8 text of the core as Qt text, and back.
inline QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline std::string toStdString(const QString& text) { return text.toStdString(); }

}  // namespace vt
