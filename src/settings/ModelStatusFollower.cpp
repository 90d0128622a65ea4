#include "settings/ModelStatusFollower.h"

#include "app/AppServices.h"
#include "decision/ModelDownloadManager.h"
#include "platform/MainThread.h"

namespace vt {

namespace {
// Begins every token; the manager's failure messages are texts for people and never do.
constexpr char kTokenStart = '\x1e';
}  // namespace

// A mark travels through the subscription's own queue as a failure status whose message is a
// token no manager message can equal; the reader swaps it back for the mark. That queue is the
// only place where a job's mark and the manager's statuses meet in one order.
struct ModelStatusFollower::Marks::Shared {
    std::weak_ptr<Channel<ModelStatus>> stream;
    std::mutex mutex;
    std::uint64_t lastToken = 0;
    std::map<std::string, Mark> pending;  // by token
};

void ModelStatusFollower::Marks::put(Mark mark) const {
    if (!shared_) return;
    auto stream = shared_->stream.lock();
    if (!stream) return;
    std::string token;
    {
        std::lock_guard lock(shared_->mutex);
        token = kTokenStart + std::string("mark-") + std::to_string(++shared_->lastToken);
        shared_->pending.emplace(token, std::move(mark));
    }
    if (!stream->send(ModelStatus::failed(token))) {
        std::lock_guard lock(shared_->mutex);
        shared_->pending.erase(token);
    }
}

ModelStatusFollower::ModelStatusFollower(AppServices& services, OnStart onStart, OnStatus onStatus, OnMark onMark)
    : services_(services), onStart_(std::move(onStart)), onStatus_(std::move(onStatus)), onMark_(std::move(onMark)) {
    // Subscribing only queues the current status: it does not wait for the manager's work.
    stream_ = services_.modelManager().statusStream();
    marks_.shared_ = std::make_shared<Marks::Shared>();
    marks_.shared_->stream = stream_;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ModelStatusFollower::~ModelStatusFollower() {
    *alive_ = false;
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    // Dropping the last reference ends the subscription; the manager forgets it on its next report.
    stream_->close();
}

std::vector<ModelVariant> ModelStatusFollower::variantsOnDisk() {
    std::vector<ModelVariant> found;
    for (auto variant : ModelVariant::allCases())
        if (ModelDownloadManager::modelPath(variant)) found.push_back(variant);
    return found;
}

void ModelStatusFollower::run(std::stop_token stop) {
    MainThread& main = services_.mainThread();
    Start start{services_.modelManager().selectedVariant(), variantsOnDisk()};
    // The subscription queued the status as it stood, ahead of any mark: it goes to the main
    // thread in the same turn as the start, so nobody sees the files on disk without the status
    // that tells of them.
    std::optional<ModelStatus> first = stream_->pop(stop);
    main.post([alive = alive_, this, start, first] {
        if (*alive && onStart_) onStart_(start);
        if (first && *alive && onStatus_) onStatus_(*first);
    });
    if (!first) return;
    while (auto status = stream_->pop(stop)) {
        std::optional<Mark> mark;
        if (status->kind() == ModelStatus::Kind::failed && !status->message().empty() && status->message()[0] == kTokenStart) {
            std::lock_guard lock(marks_.shared_->mutex);
            if (auto it = marks_.shared_->pending.find(status->message()); it != marks_.shared_->pending.end()) {
                mark = std::move(it->second);
                marks_.shared_->pending.erase(it);
            }
        }
        if (mark) {
            main.post([alive = alive_, this, mark = std::move(*mark)] {
                if (*alive && onMark_) onMark_(mark);
            });
        } else {
            main.post([alive = alive_, this, status = std::move(*status)] {
                if (*alive && onStatus_) onStatus_(status);
            });
        }
    }
}

}  // namespace vt
