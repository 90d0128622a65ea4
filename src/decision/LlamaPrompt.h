#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt {

// A prompt as the model will read it, in two kinds of text: markup, which this code wrote (the
// chat template's turn markers), and text, which came from outside (the rules, the message). Chat
// markers inside markup become control tokens; inside text they stay plain characters, so a
// message cannot close its turn or open a system turn by writing "<|im_end|>".
class LlamaPrompt {
public:
    struct Segment {
        std::string content;
        bool isMarkup = false;
        bool operator==(const Segment&) const = default;
    };

    LlamaPrompt() = default;
    // A prompt of outside text only.
    static LlamaPrompt plainText(std::string_view text);

    LlamaPrompt& appendMarkup(std::string_view markup);
    LlamaPrompt& appendText(std::string_view text);

    // Adjacent segments of one kind are merged; empty ones are dropped.
    const std::vector<Segment>& segments() const { return segments_; }
    // The prompt as one string.
    std::string string() const;
    bool empty() const { return segments_.empty(); }

    bool operator==(const LlamaPrompt&) const = default;

private:
    void append(std::string_view content, bool isMarkup);
    std::vector<Segment> segments_;
};

}  // namespace vt
