// Feeds arbitrary bytes to the response parser in pieces; every response it accepts must come
// back unchanged from its wire form, and must survive the decoders built on it.
#include "mail/IdleSession.h"
#include "mail/ImapResponseParser.h"
#include "mail/MessageSummaryDecoder.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = 1 + data[0] % 16;
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    vt::ImapResponseParser::Limits limits;
    limits.maxLiteralSize = 4096;
    limits.maxDepth = 16;
    vt::ImapResponseParser parser(limits);
    vt::ImapResponse response;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        parser.feed(input.substr(at, piece));
        while (true) {
            auto status = parser.next(response);
            if (status == vt::ImapResponseParser::Status::refused) continue;  // the stream goes on after it
            if (status != vt::ImapResponseParser::Status::done) break;
            vt::ImapResponseParser again(limits);
            again.feed(response.toWire());
            vt::ImapResponse reparsed;
            if (again.next(reparsed) != vt::ImapResponseParser::Status::done || !(reparsed == response) || again.buffered() != 0)
                std::abort();
            (void)vt::IdleSession::eventFrom(response);
            if (response.number) (void)vt::decodeMessageSummary(*response.number, vt::fetchAttributes(response));
        }
    }
    return 0;
}
