#include "settings/BreakableAddress.h"

namespace vt {

QString breakableAddress(const QString& address) {
    static constexpr QChar kZeroWidthSpace(0x200B);
    QString out;
    out.reserve(address.size() + address.size() / 4);
    for (qsizetype i = 0; i < address.size(); ++i) {
        const QChar c = address.at(i);
        // An existing break point is not doubled.
        if (i > 0 && (c == QLatin1Char('.') || c == QLatin1Char('@')) && address.at(i - 1) != kZeroWidthSpace)
            out += kZeroWidthSpace;
        out += c;
    }
    return out;
}

}  // namespace vt
