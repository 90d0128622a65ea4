// Extraction throughput over a corpus of realistic messages, next to GMime's bare parse of the same
// bytes (the reference). Prints one summary line per corpus: extraction time / parse time.
#include "triage/EmailText.h"
#include "triage/HeaderSignals.h"
#include "triage/HtmlText.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string quotedPrintable(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    std::size_t lineLength = 0;
    for (unsigned char c : text) {
        std::string piece;
        if (c == '\n') {
            out += "\r\n";
            lineLength = 0;
            continue;
        }
        if ((c >= 33 && c <= 126 && c != '=') || c == ' ')
            piece = std::string(1, static_cast<char>(c));
        else
            piece = {'=', hex[c >> 4], hex[c & 15]};
        if (lineLength + piece.size() > 75) {
            out += "=\r\n";
            lineLength = 0;
        }
        out += piece;
        lineLength += piece.size();
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    std::size_t column = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
        if ((column += 4) >= 76) {
            out += "\r\n";
            column = 0;
        }
    }
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out + "\r\n";
}

// A newsletter of about `bytes` bytes of HTML: a large style sheet in the head, a hidden preview
// text, and article blocks in nested tables with tracking links and images.
std::string newsletterHtml(std::size_t bytes) {
    std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly digest</title><style>";
    for (int i = 0; i < 120; ++i)
        html += ".c" + std::to_string(i) + "{font-family:Helvetica,Arial,sans-serif;color:#333;padding:0 12px;}\n";
    html += "</style></head><body><div style=\"display:none\">This week: rivers, lakes and a caf\u00e9 guide";
    for (int i = 0; i < 40; ++i) html += "&zwnj;&nbsp;";
    html += "</div><table width=\"100%\" cellpadding=\"0\"><tr><td><table align=\"center\" width=\"600\">";
    for (int n = 0; html.size() < bytes - 400; ++n) {
        html += "<tr><td class=\"c" + std::to_string(n % 120) +
                "\"><img src=\"https://cdn.news.example.com/img/" + std::to_string(n) +
                ".png\" width=\"600\" alt=\"\"><h2>Story " + std::to_string(n) +
                ": Na\u00efve caf\u00e9s &amp; river walks</h2><p>Lorem ipsum dolor sit amet, consectetur "
                "adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua. Ut enim ad "
                "minim veniam, quis nostrud exercitation.</p><p><a href=\"https://click.news.example.com/track/"
                "?u=8f3a9c2b7d&amp;id=" +
                std::to_string(n) +
                "&amp;e=reader%40example.com\" style=\"color:#0a6\">Read more</a></p></td></tr>\n";
    }
    html += "</table></td></tr></table><p style=\"font-size:11px\">You receive this because you subscribed. "
            "<a href=\"https://news.example.com/unsubscribe?u=8f3a9c2b7d\">Unsubscribe</a></p></body></html>\n";
    return html;
}

const std::string kNewsletterHeaders =
    "Return-Path: <bounce-123@mail.news.example.com>\r\n"
    "Received: from mail.news.example.com (mail.news.example.com [192.0.2.10])\r\n"
    "\tby mx.example.com with ESMTPS id abc123 for <reader@example.com>;\r\n"
    "\tMon, 01 Jan 2024 10:00:00 +0000\r\n"
    "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=news.example.com; s=s1;\r\n"
    "\th=from:to:subject:date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\r\n"
    "\tb=dGhpcyBpcyBub3QgYSByZWFsIHNpZ25hdHVyZSBidXQgaXQgaXMgYXMgbG9uZyBhcyBvbmU=\r\n"
    "From: \"News Example\" <newsletter@news.example.com>\r\n"
    "To: reader@example.com\r\n"
    "Subject: =?utf-8?Q?This_week=3A_rivers=2C_lakes_and_a_caf=C3=A9_guide?=\r\n"
    "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
    "Message-ID: <20240101100000.123@news.example.com>\r\n"
    "List-Id: <weekly.news.example.com>\r\n"
    "List-Unsubscribe: <https://news.example.com/unsubscribe?u=8f3a9c2b7d>, <mailto:unsub@news.example.com>\r\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
    "Precedence: bulk\r\n"
    "MIME-Version: 1.0\r\n";

std::string alternativeNewsletter(std::size_t htmlBytes) {
    std::string plain = "This week: rivers, lakes and a caf\u00e9 guide\n\n";
    for (int n = 0; n < 60; ++n)
        plain += "Story " + std::to_string(n) + ": Na\u00efve caf\u00e9s & river walks\nRead more: "
                 "https://click.news.example.com/track/?u=8f3a9c2b7d&id=" + std::to_string(n) + "\n\n";
    return kNewsletterHeaders + "Content-Type: multipart/alternative; boundary=\"=_alt_7f3a\"\r\n\r\n"
           "--=_alt_7f3a\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           quotedPrintable(plain) +
           "\r\n--=_alt_7f3a\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           quotedPrintable(newsletterHtml(htmlBytes)) + "\r\n--=_alt_7f3a--\r\n";
}

std::string htmlOnlyNewsletter(std::size_t htmlBytes) {
    return kNewsletterHeaders + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64(newsletterHtml(htmlBytes));
}

std::string receiptWithAttachment() {
    std::string pdf(40 * 1024, '\0');
    for (std::size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return "From: Shop <no-reply@shop.example>\r\nTo: reader@example.com\r\nSubject: Your receipt for order #4711\r\n"
           "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n"
           "Content-Type: multipart/alternative; boundary=inner\r\n\r\n--inner\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nThank you for your order.\r\nOrder number: 4711\r\n"
           "Total: 12.00 EUR\r\nPayment method: card\r\n\r\n--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Thank you for your order.</p><p>Order number: 4711</p>\r\n--inner--\r\n--outer\r\n"
           "Content-Type: application/pdf; name=receipt.pdf\r\nContent-Disposition: attachment; filename=receipt.pdf\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64(pdf) + "--outer--\r\n";
}

std::string personalMessage() {
    return "From: Anna Berg <anna@example.org>\r\nTo: reader@example.com\r\nSubject: AW: Lunch tomorrow?\r\n"
           "In-Reply-To: <abc@example.com>\r\nReferences: <abc@example.com>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
           "Hi Ben,\r\n\r\nnoon works for me. Shall we try the new caf\u00e9 by the river?\r\n\r\nBest regards\r\nAnna\r\n\r\n"
           "> On Sunday Ben wrote:\r\n> Lunch tomorrow?\r\n";
}

std::vector<std::string> fixtureMessages() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(VT_TRIAGE_MESSAGES_DIR)) {
        if (entry.path().extension() != ".eml") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        out.push_back(s.str());
    }
    return out;
}

const std::map<std::string, std::vector<std::string>>& corpora() {
    static const auto* c = new std::map<std::string, std::vector<std::string>>{
        {"newsletter_alternative_75k", {alternativeNewsletter(75 * 1024)}},
        {"newsletter_html_only_75k", {htmlOnlyNewsletter(75 * 1024)}},
        {"receipt_with_attachment", {receiptWithAttachment()}},
        {"personal", {personalMessage()}},
        {"fixtures", fixtureMessages()},
    };
    return *c;
}

std::size_t totalBytes(const std::vector<std::string>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.size();
    return n;
}

void BM_GMimeParse(benchmark::State& state, const std::string& corpus) {
    g_mime_init();
    const auto& messages = corpora().at(corpus);
    for (auto _ : state) {
        for (const auto& m : messages) {
            GMimeStream* stream = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
            GMimeParser* parser = g_mime_parser_new_with_stream(stream);
            GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
            benchmark::DoNotOptimize(message);
            if (message) g_object_unref(message);
            g_object_unref(parser);
            g_object_unref(stream);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(messages)));
}

// What the triage does with one message before it asks the decision maker.
void extractAll(const std::string& m) {
    auto subject = vt::headerValue("Subject", m);
    auto from = vt::headerValue("From", m);
    benchmark::DoNotOptimize(vt::normalizedSubject(subject.value_or("")));
    benchmark::DoNotOptimize(from);
    benchmark::DoNotOptimize(vt::signalsLine(vt::detectHeaderSignals(m)));
    benchmark::DoNotOptimize(vt::htmlToText(vt::extractBodyText(m)));
}

template <class F>
void runOver(benchmark::State& state, const std::string& corpus, F f) {
    const auto& messages = corpora().at(corpus);
    for (auto _ : state)
        for (const auto& m : messages) f(m);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(messages)));
}

void BM_Extraction(benchmark::State& state, const std::string& corpus) { runOver(state, corpus, extractAll); }
void BM_HeaderValues(benchmark::State& state, const std::string& corpus) {
    runOver(state, corpus, [](const std::string& m) {
        for (const char* name : {"Subject", "From", "Date", "Message-ID", "To", "Cc"})
            benchmark::DoNotOptimize(vt::headerValue(name, m));
    });
}
void BM_Signals(benchmark::State& state, const std::string& corpus) {
    runOver(state, corpus, [](const std::string& m) { benchmark::DoNotOptimize(vt::signalsLine(vt::detectHeaderSignals(m))); });
}
void BM_BodyText(benchmark::State& state, const std::string& corpus) {
    runOver(state, corpus, [](const std::string& m) { benchmark::DoNotOptimize(vt::extractBodyText(m)); });
}

// HTML to text on the newsletter's whole HTML, as an HTML-only message's body reaches it.
void BM_HtmlToTextWholeNewsletter(benchmark::State& state) {
    const std::string html = newsletterHtml(75 * 1024);
    for (auto _ : state) benchmark::DoNotOptimize(vt::htmlToText(html));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToTextWholeNewsletter);

// Collects the mean time per iteration of every run, to print each corpus's ratio at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.iterations > 0) seconds[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [name, messages] : corpora()) {
        (void)messages;
        benchmark::RegisterBenchmark(("BM_GMimeParse/" + name).c_str(), BM_GMimeParse, name);
        benchmark::RegisterBenchmark(("BM_Extraction/" + name).c_str(), BM_Extraction, name);
        benchmark::RegisterBenchmark(("BM_HeaderValues/" + name).c_str(), BM_HeaderValues, name);
        benchmark::RegisterBenchmark(("BM_Signals/" + name).c_str(), BM_Signals, name);
        benchmark::RegisterBenchmark(("BM_BodyText/" + name).c_str(), BM_BodyText, name);
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [name, messages] : corpora()) {
        const auto parse = reporter.seconds.find("BM_GMimeParse/" + name);
        const auto all = reporter.seconds.find("BM_Extraction/" + name);
        if (parse == reporter.seconds.end() || all == reporter.seconds.end() || parse->second <= 0) continue;
        std::printf("extraction_vs_parse corpus=%s bytes=%zu ratio=%.2f (target <= 3.00)\n", name.c_str(),
                    totalBytes(messages), all->second / parse->second);
    }
    benchmark::Shutdown();
    return 0;
}
