/*
 * Hands out one shared model object, whose reason for being unavailable is the localized text of
 * the modelUnavailable error.
 */
#include "decision/SystemLanguageModel.h"

#include "decision/LanguageModelError.h"

namespace vt {

const SystemLanguageModel& SystemLanguageModel::defaultModel() {
    static const SystemLanguageModel model;
    return model;
}

std::string SystemLanguageModel::unavailableReason() const {
    return LanguageModelError::modelUnavailable().localizedDescription();
}

}  // namespace vt
