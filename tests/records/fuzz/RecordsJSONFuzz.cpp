// Differential and round-trip checks of the stored-file readers: the pull reader accepts exactly
// the texts a reference JSON parser accepts, and whatever decodes as a processing log or an
// evaluation dataset reads back equal after being written again.
#include "records/CollectedDataset.h"
#include "records/DecodingError.h"
#include "records/JSONReader.h"
#include "records/ProcessingLog.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool accepted = true;
    bool tooDeep = false;
    try {
        vt::JSONReader r(text);
        r.skipValue();
        r.finish();
    } catch (const vt::DecodingError& e) {
        accepted = false;
        tooDeep = e.localizedDescription().find("nested too deeply") != std::string::npos;
    }
    // The reference stops reading at a NUL byte, which is no JSON end; such input is ours alone.
    bool comparable = !tooDeep && text.find('\0') == std::string_view::npos;
    if (comparable && accepted != nlohmann::json::accept(text)) std::abort();

    try {
        auto log = vt::ProcessingLog::decode(text);
        if (!accepted || vt::ProcessingLog::decode(log.encoded()) != log) std::abort();
    } catch (const vt::DecodingError&) {
    }
    try {
        auto dataset = vt::CollectedDataset::decode(text);
        if (!accepted || vt::CollectedDataset::decode(dataset.encoded()) != dataset) std::abort();
    } catch (const vt::DecodingError&) {
    }
    return 0;
}
