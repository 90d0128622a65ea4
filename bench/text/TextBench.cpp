// Text operations on message bodies of the largest size the triage engine reads (75 KB), next
// to the reference: ICU's character break iterator run over the whole text, the plain way.
#include "platform/Text.h"

#include <benchmark/benchmark.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <string>

namespace {

constexpr std::size_t kBodySize = 75 * 1024;

// Appends whole lines only, so the text never ends inside a multi-byte character and may fall a
// little short of the limit. The ASCII line has 56 bytes: 1371 of them make 76776, and one more
// would pass 76800.
std::string repeatTo(const std::string& line) {
    std::string s;
    while (s.size() + line.size() <= kBodySize) s += line;
    return s;
}

// The texts are built once, on the first call, and live until the program ends, so the references
// the benchmarks hold stay valid. The benchmarks fetch their text before the timed loop, which
// keeps the building out of the figures.
const std::string& body(int kind) {
    static const std::string ascii = repeatTo("Your weekly digest: 12 new posts, 3 comments and more.\r\n");
    static const std::string mixed = repeatTo("Gr\u00fc\u00dfe aus K\u00f6ln \u2014 Angebote f\u00fcr Sie \U0001F389\r\n");
    static const std::string cyrillic = repeatTo("\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! \u041d\u043e\u0432\u043e\u0441\u0442\u0438\r\n");
    return kind == 0 ? ascii : kind == 1 ? mixed : cyrillic;
}

void setLabel(benchmark::State& state) {
    // The order has to match the kinds in body(): 0, 1, 2.
    static const char* names[] = {"ascii", "mixed", "cyrillic"};
    state.SetLabel(names[state.range(0)]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body(static_cast<int>(state.range(0))).size()));
}

void BM_Reference_ICUBreakIteratorCount(benchmark::State& state) {
    const std::string& s = body(static_cast<int>(state.range(0)));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    for (auto _ : state) {
        UText ut = UTEXT_INITIALIZER;
        utext_openUTF8(&ut, s.data(), static_cast<int64_t>(s.size()), &status);
        // setText takes a shallow clone of the UText, so the local one can be closed before the
        // iteration; the bytes of s are not copied and must stay in place.
        it->setText(&ut, status);
        utext_close(&ut);
        std::size_t n = 0;
        // Each step ends one user-perceived character, so n is their number. CR LF counts as one,
        // which gives 55 for the 56-byte ASCII line.
        for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++n;
        benchmark::DoNotOptimize(n);
    }
    setLabel(state);
}

void BM_CharacterCount(benchmark::State& state) {
    const std::string& s = body(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vt::text::characterCount(s));
    setLabel(state);
}

void BM_PrefixOfBodyCap(benchmark::State& state) {
    const std::string& s = body(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vt::text::prefix(s, 6000));
    setLabel(state);
}

void BM_CaseInsensitiveContainsMissing(benchmark::State& state) {
    const std::string& s = body(static_cast<int>(state.range(0)));
    // The needle occurs in none of the three texts, so no match can end the search early.
    for (auto _ : state) benchmark::DoNotOptimize(vt::text::caseInsensitiveContains(s, "text/calendar"));
    setLabel(state);
}

void BM_CanonicalContainsMissing(benchmark::State& state) {
    const std::string& s = body(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vt::text::canonicalContains(s, "unsubscribe"));
    setLabel(state);
}

void BM_DecodeWithFallbacks(benchmark::State& state) {
    const std::string& s = body(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vt::text::decodeWithFallbacks(s));
    setLabel(state);
}

void BM_TrimWhitespaceAndNewlines(benchmark::State& state) {
    // White space of several kinds stands at both ends, including a no-break space, which takes
    // two bytes in UTF-8.
    const std::string s = "  \r\n" + body(static_cast<int>(state.range(0))) + " \u00A0\n";
    for (auto _ : state) benchmark::DoNotOptimize(vt::text::trimWhitespaceAndNewlines(s));
    state.SetLabel("copy of a 75 KB body");
}

// DenseRange(0, 2) runs a benchmark once for each of the arguments 0, 1 and 2, the kinds of
// body().
BENCHMARK(BM_Reference_ICUBreakIteratorCount)->DenseRange(0, 2);
BENCHMARK(BM_CharacterCount)->DenseRange(0, 2);
BENCHMARK(BM_PrefixOfBodyCap)->DenseRange(0, 2);
BENCHMARK(BM_CaseInsensitiveContainsMissing)->DenseRange(0, 2);
BENCHMARK(BM_CanonicalContainsMissing)->DenseRange(0, 2);
BENCHMARK(BM_DecodeWithFallbacks)->DenseRange(0, 2);
BENCHMARK(BM_TrimWhitespaceAndNewlines)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
