/*
 * Holds an error's two texts and picks one by the exception's runtime type, so handlers can catch
 * plain std::exception.
 */
#include "platform/Error.h"

namespace vt {

Error::Error(std::string localizedDescription, std::string description)
    : localized_(std::move(localizedDescription)), description_(std::move(description)) {}

Error::~Error() = default;

std::string describe(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->description();
    return e.what();
}

std::string localizedDescriptionOf(const std::exception& e) {
    // The pointer form of the cast yields null for other exception types instead of throwing.
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->localizedDescription();
    return e.what();
}

}  // namespace vt
