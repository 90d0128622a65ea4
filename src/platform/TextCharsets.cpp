// Decoding bytes of a named charset into UTF-8.
#include "platform/Text.h"
#include "platform/TextInternals.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace vt::text {

using namespace detail;

namespace {

// Puts the high bits in the lead byte and six bits in each byte after it: U+20AC becomes E2 82 AC.
// Surrogates are not checked for; the callers pass only single bytes and table entries, which hold
// none.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Windows-1252 for 0x80-0x9F; 0 marks the five bytes the code page leaves undefined (ICU maps
// them to C1 controls, which would let any byte string pass as Windows-1252).
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Bytes from 0x80 to 0x9F go through the table and the rest stand for their own code point. Byte
// 0x80 reads entry 0 and gives U+20AC; byte 0x81 reads a 0 and fails the whole text.
std::optional<std::string> decodeWindows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += ch;
        } else if (b < 0xA0) {
            char16_t c = kWindows1252High[b - 0x80];
            if (!c) return std::nullopt;
            appendUTF8(out, c);
        } else {
            appendUTF8(out, b);
        }
    }
    return out;
}

// Each byte is its own code point, so this cannot fail: 0xE9 becomes C3 A9.
std::string decodeLatin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char ch : bytes) appendUTF8(out, static_cast<unsigned char>(ch));
    return out;
}

struct CharsetInfo {
    std::string converter;  // ICU's converter name, from its alias table
    std::string iana;       // the preferred MIME name, else the IANA name
};

// Only names that ICU's alias table knows are used to open a converter, so a charset name from
// a message can never make ICU load a data file of its choosing or pass converter options.
std::optional<CharsetInfo> lookUpCharset(std::string_view name) {
    // The name is checked before ICU sees it. The comma is refused because ICU takes what follows
    // one in a converter name as options.
    if (name.empty() || name.size() > 64) return std::nullopt;
    for (char ch : name)
        if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7F || ch == ',') return std::nullopt;
    // A string_view need not end in a NUL, which ICU's C functions rely on.
    std::string z(name);
    UErrorCode status = U_ZERO_ERROR;
    // Alias 0 is the converter's own name, so all aliases of a charset lead to the same string and
    // share one cache entry.
    const char* converter = ucnv_getAlias(z.c_str(), 0, &status);
    if (U_FAILURE(status) || !converter || !*converter) return std::nullopt;
    for (const char* standard : {"MIME", "IANA"}) {
        // ICU functions return at once when status already holds a failure, so it is cleared
        // before each try.
        status = U_ZERO_ERROR;
        const char* standardName = ucnv_getStandardName(converter, standard, &status);
        if (U_SUCCESS(status) && standardName && *standardName) return CharsetInfo{converter, standardName};
    }
    return std::nullopt;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Returns a converter owned by this thread's cache, or null when it cannot be opened. The cache is
// per thread because a converter carries conversion state. The pointer must not be kept: a later
// call with a new name closes all converters once 32 are held.
UConverter* converterFor(const std::string& converterName) {
    thread_local std::unordered_map<std::string, ConverterPtr> cache;
    if (auto it = cache.find(converterName); it != cache.end()) return it->second.get();
    if (cache.size() >= 32) cache.clear();
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr converter(ucnv_open(converterName.c_str(), &status));
    if (U_FAILURE(status) || !converter) return nullptr;
    // Stop at the first undefined or illegal sequence instead of inventing U+FFFD.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return nullptr;
    return cache.emplace(converterName, std::move(converter)).first->second.get();
}

std::optional<std::string> decodeWithICU(std::string_view bytes, const std::string& converterName) {
    UConverter* converter = converterFor(converterName);
    if (!converter) return std::nullopt;
    // A cached converter may still carry state from the text before, such as a shift mode.
    ucnv_reset(converter);
    std::u16string units(bytes.size() + 16, u'\0');
    char16_t* target = units.data();
    const char* source = bytes.data();
    const char* sourceEnd = bytes.data() + bytes.size();
    while (true) {
        UErrorCode status = U_ZERO_ERROR;
        // The call moves source and target forward, so after an overflow the next round resumes
        // where this one stopped. The flush argument is true because all the input is present; a
        // sequence cut off at the end is therefore an error.
        ucnv_toUnicode(converter, &target, units.data() + units.size(), &source, sourceEnd, nullptr, true, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // The position is saved as an offset because resize may move the buffer and leave
            // target dangling.
            std::size_t used = static_cast<std::size_t>(target - units.data());
            units.resize(units.size() * 2);
            target = units.data() + used;
            continue;
        }
        if (U_FAILURE(status)) {
            ucnv_reset(converter);
            return std::nullopt;
        }
        break;
    }
    auto length = static_cast<std::int32_t>(target - units.data());
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for two
    // units, so this size is enough.
    std::string out(static_cast<std::size_t>(length) * 3, '\0');
    std::int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, units.data(), length, &status);
    if (U_FAILURE(status)) return std::nullopt;  // an unpaired surrogate
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

// Handles four charsets directly and leaves the others to ICU. UTF-8 and US-ASCII need only a
// check, since their bytes already are the result.
std::optional<std::string> decode(std::string_view bytes, std::string_view charset) {
    auto info = lookUpCharset(charset);
    if (!info) return std::nullopt;
    const std::string& converter = info->converter;
    if (converter == "UTF-8") {
        if (!isValidUTF8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    if (converter == "US-ASCII") {
        if (!isAscii(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    if (converter == "ISO-8859-1") return decodeLatin1(bytes);
    // Compared by standard name, unlike the others, because ICU's converter for this charset goes
    // by a different name. Going through the local table keeps the five undefined bytes an error.
    if (info->iana == "windows-1252") return decodeWindows1252(bytes);
    return decodeWithICU(bytes, converter);
}

// The strictest reading comes first, since each later one accepts more. A lone 0xE9 is ill-formed
// UTF-8 and is read as Windows-1252; a lone 0x81 fails there too and ends up as U+0081 through
// Latin-1, which takes any byte.
std::optional<std::string> decodeWithFallbacks(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    if (auto text = decodeWindows1252(bytes)) return text;
    return decodeLatin1(bytes);
}

std::optional<std::string> ianaCharsetName(std::string_view charset) {
    auto info = lookUpCharset(charset);
    if (!info) return std::nullopt;
    return info->iana;
}

}  // namespace vt::text
