/*
 * Checks the verdicts of ModelFileCheck::problem on a table of files, most of them made from one
 * small random model by copying it, cutting it or changing its date. Each case writes its own file
 * into a temporary folder, and the loop then asks about that file twice, first without and then
 * with a settling period. The file's modification time therefore matters as much as its bytes, and
 * a case sets it last, after the content is written.
 */
#include "decision/ModelFileCheck.h"

#include "ModelFiles.h"
#include "fixtures/GgufFile.h"
#include "fixtures/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace vt {
namespace {

using Kind = ModelFileProblem::Kind;
using namespace std::chrono_literals;

// Reads the wanted prefix into memory and writes it out as a new file, leaving the source as it
// was. With a count equal to the source's size it makes a full copy.
void writeFirstBytes(const std::filesystem::path& from, const std::filesystem::path& to, std::uintmax_t count) {
    std::ifstream in(from, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    // A source shorter than count fills only part of the buffer, so the zero bytes left at the end
    // are dropped rather than written out.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    test::writeTextFile(to, bytes);
}

// One minute has to be longer than kSettledAfter, or the second check would report
// stillBeingWritten instead of the fault a case is about.
void dateBack(const std::filesystem::path& file) {
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 1min);
}

void writtenNow(const std::filesystem::path& file) {
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now());
}

// Each file as a download leaves it (its time not looked at) and as a file put back by hand
// (one written in the last seconds is still being copied).
TEST(ModelFileCheckTest, SaysWhetherAndWhyAFileIsNotAWholeModel) {
    test::TempDir dir;
    // This file is cached and shared with other tests, so the cases work on copies and never
    // change it.
    const auto& model = test::randomModelFile();
    const auto modelSize = std::filesystem::file_size(model);
    // The cuts below depend on this size: above 8 MiB, half the model is still longer than the 4
    // MiB cut that ends inside the tokenizer.
    ASSERT_GT(modelSize, 8u << 20);

    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> write;
        std::optional<Kind> downloaded;  // nullopt: whole
        std::optional<Kind> putBack;
        std::string reason;              // a part of the reason, when there is one
    };
    const std::vector<Case> cases = {
        {"a whole tiny model", [&](const auto& f) { std::filesystem::copy_file(model, f); dateBack(f); }, std::nullopt,
         std::nullopt, ""},
        {"the same cut short in its weights",
         [&](const auto& f) { writeFirstBytes(model, f, modelSize - (1 << 20)); dateBack(f); }, Kind::cutShort, Kind::cutShort,
         "it is cut short (it holds " + std::to_string(modelSize - (1 << 20)) + " bytes of the "},
        // Past what the padding after the last tensor may be.
        {"the same cut short by 64 bytes", [&](const auto& f) { writeFirstBytes(model, f, modelSize - 64); dateBack(f); },
         Kind::cutShort, Kind::cutShort, "it is cut short"},
        {"the same cut to 4 MiB, inside its tokenizer",
         [&](const auto& f) { writeFirstBytes(model, f, 4 << 20); dateBack(f); }, Kind::damagedHeader, Kind::damagedHeader,
         "its header cannot be read (the file is cut short or damaged)"},
        {"GGUF followed by random bytes", [&](const auto& f) { test::writeTextFile(f, test::ggufMagicThenRandomBytes(3 << 20, 9)); dateBack(f); },
         Kind::damagedHeader, Kind::damagedHeader, "its header cannot be read"},
        {"a file still growing", [&](const auto& f) { writeFirstBytes(model, f, modelSize); writtenNow(f); }, std::nullopt,
         Kind::stillBeingWritten, "it is still being written"},
        {"half a copy still growing", [&](const auto& f) { writeFirstBytes(model, f, modelSize / 2); writtenNow(f); },
         Kind::cutShort, Kind::stillBeingWritten, ""},
        {"a whole file restored dated ahead of the clock",
         [&](const auto& f) {
             std::filesystem::copy_file(model, f);
             // The age of this file comes out negative, about minus one hour, and that must not
             // count as written a moment ago: both checks expect a whole model.
             std::filesystem::last_write_time(f, std::filesystem::file_time_type::clock::now() + 1h);
         },
         std::nullopt, std::nullopt, ""},
        {"a page of HTML", [&](const auto& f) { test::writeTextFile(f, "<html>Not found</html>"); dateBack(f); }, Kind::notGguf,
         Kind::notGguf, "it is not a GGUF model"},
        {"an empty file", [&](const auto& f) { test::writeTextFile(f, ""); dateBack(f); }, Kind::notGguf, Kind::notGguf, ""},
        {"the magic alone", [&](const auto& f) { test::writeTextFile(f, "GGUF"); dateBack(f); }, Kind::damagedHeader,
         Kind::damagedHeader, ""},
        {"a vocabulary without weights",
         [&](const auto& f) { std::filesystem::copy_file(test::gguf::qwen2VocabularyFile(), f); dateBack(f); }, Kind::noTensors,
         Kind::noTensors, "it holds no weights"},
        {"the tests' whole stand-in", [&](const auto& f) { test::writeTextFile(f, test::wholeGgufBytes(4096)); dateBack(f); },
         std::nullopt, std::nullopt, ""},
        {"the stand-in cut short",
         [&](const auto& f) { test::writeTextFile(f, test::wholeGgufBytes(4096).substr(0, 4000)); dateBack(f); },
         Kind::cutShort, Kind::cutShort, "it holds 4000 bytes of the 4096"},
        {"nothing there", [](const auto&) {}, Kind::missing, Kind::missing, "there is no file"},
        {"a folder", [](const auto& f) { std::filesystem::create_directory(f); }, Kind::missing, Kind::missing,
         "it is not a regular file"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name for each case, from case-0.gguf on, because copy_file throws when its
        // target already exists.
        const auto file = dir / ("case-" + std::to_string(i++) + ".gguf");
        c.write(file);
        const auto downloaded = ModelFileCheck::problem(file);
        // Same file, now with its age considered. Half a copy written just now gives cutShort
        // above and stillBeingWritten here, so a recent time outweighs faults in the content.
        const auto putBack = ModelFileCheck::problem(file, ModelFileCheck::kSettledAfter);
        EXPECT_EQ(downloaded ? std::optional(downloaded->kind) : std::nullopt, c.downloaded)
            << (downloaded ? downloaded->reason : "whole");
        EXPECT_EQ(putBack ? std::optional(putBack->kind) : std::nullopt, c.putBack) << (putBack ? putBack->reason : "whole");
        if (!c.reason.empty()) {
            // The reason is compared with this second result only, since a growing but whole file
            // has no problem in the first. The assertion ends the test before an empty optional is
            // dereferenced, so later cases do not run.
            ASSERT_TRUE(putBack);
            EXPECT_THAT(putBack->reason, ::testing::HasSubstr(c.reason));
        }
    }
}

}  // namespace
}  // namespace vt
