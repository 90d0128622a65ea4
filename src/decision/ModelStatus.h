#pragma once

#include <string>

namespace vt {

// What state the model is in, as every listener sees it. Only `downloaded` means the model is
// present. Equal when the same case with equal payloads.
class ModelStatus {
public:
    enum class Kind { downloading, downloaded, failed, notDownloaded };

    static ModelStatus notDownloaded() { return ModelStatus(Kind::notDownloaded, 0, {}); }
    static ModelStatus downloading(double progress) { return ModelStatus(Kind::downloading, progress, {}); }
    static ModelStatus downloaded(std::string path) { return ModelStatus(Kind::downloaded, 0, std::move(path)); }
    static ModelStatus failed(std::string message) { return ModelStatus(Kind::failed, 0, std::move(message)); }
    // `failed` for a model file that is in place but cannot be used: it is not a whole model, or
    // the library could not load it. The file stays where it is until a download replaces it;
    // the message says why it cannot be used.
    static ModelStatus couldNotLoad(std::string file, std::string message) {
        ModelStatus status(Kind::failed, 0, std::move(message));
        status.file_ = std::move(file);
        return status;
    }

    Kind kind() const { return kind_; }
    double progress() const { return progress_; }          // downloading: 0.0 to 1.0
    const std::string& path() const { return text_; }      // downloaded: the model file
    const std::string& message() const { return text_; }   // failed: the text shown to the user
    // couldNotLoad: the model file that cannot be used; empty for every other status.
    const std::string& unusableFile() const { return file_; }

    bool operator==(const ModelStatus& other) const {
        return kind_ == other.kind_ && progress_ == other.progress_ && text_ == other.text_ && file_ == other.file_;
    }
    // "downloading(0.25)", "downloaded(/path)", "failed(text)", "couldNotLoad(/path: text)", … for
    // log lines and test output.
    std::string description() const;

private:
    ModelStatus(Kind kind, double progress, std::string text) : kind_(kind), progress_(progress), text_(std::move(text)) {}
    Kind kind_;
    double progress_;
    std::string text_;
    std::string file_;
};

}  // namespace vt
