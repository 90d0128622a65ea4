/*
 * Turns a status into one line of text, chosen by its kind and, for a failure, by whether the
 * status names a file that is in place.
 */
#include "decision/ModelStatus.h"

#include <sstream>

namespace vt {

std::string ModelStatus::description() const {
    switch (kind_) {
    case Kind::downloading: {
        std::ostringstream out;
        out << "downloading(" << progress_ << ")";
        return out.str();
    }
    case Kind::downloaded: return "downloaded(" + text_ + ")";
    case Kind::failed: return file_.empty() ? "failed(" + text_ + ")" : "couldNotLoad(" + file_ + ": " + text_ + ")";
    case Kind::notDownloaded: break;
    }
    return "notDownloaded";
}

}  // namespace vt
