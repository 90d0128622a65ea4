/*
 * Gives each enrolment failure two texts for the base Error: a sentence for the user and a
 * technical name.
 */
#include "records/BetaTesterError.h"

namespace vt {

namespace {

const char* messageOf(BetaTesterError::Case c) {
    // There is no default label, so a compiler with switch warnings enabled can point out a case
    // added without a message.
    switch (c) {
    case BetaTesterError::Case::nameRequired: return "Name is required";
    case BetaTesterError::Case::nameTooShort: return "Name must be at least 2 characters";
    case BetaTesterError::Case::nameTooLong: return "Name must be 100 characters or less";
    case BetaTesterError::Case::emailRequired: return "Email is required";
    case BetaTesterError::Case::invalidEmailFormat: return "Please enter a valid email address";
    }
    return "";
}

const char* caseName(BetaTesterError::Case c) {
    switch (c) {
    case BetaTesterError::Case::nameRequired: return "nameRequired";
    case BetaTesterError::Case::nameTooShort: return "nameTooShort";
    case BetaTesterError::Case::nameTooLong: return "nameTooLong";
    case BetaTesterError::Case::emailRequired: return "emailRequired";
    case BetaTesterError::Case::invalidEmailFormat: return "invalidEmailFormat";
    }
    return "";
}

}  // namespace

// nameTooShort, for example, yields "Name must be at least 2 characters" and
// "BetaTesterError.nameTooShort". The case is kept as well, so callers can branch without
// comparing texts.
BetaTesterError::BetaTesterError(Case c) : Error(messageOf(c), std::string("BetaTesterError.") + caseName(c)), case_(c) {}

}  // namespace vt
