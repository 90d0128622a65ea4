#pragma once

#include "platform/Error.h"

namespace vt {

// Why an enrolment was refused; the settings window shows localizedDescription().
class BetaTesterError : public Error {
public:
    enum class Case { nameRequired, nameTooShort, nameTooLong, emailRequired, invalidEmailFormat };

    explicit BetaTesterError(Case c);
    Case errorCase() const noexcept { return case_; }

private:
    Case case_;
};

}  // namespace vt
