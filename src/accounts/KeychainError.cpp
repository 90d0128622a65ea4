/*
 * Builds the secret store's errors, each with two texts: a short one for display and a description
 * for the log. The three failures that carry a status code share one builder, which puts the code
 * into both texts; the others use fixed display texts and status 0. Caller-supplied detail goes
 * into the description only.
 */
#include "accounts/KeychainError.h"

namespace vt {

KeychainError::KeychainError(Kind kind, std::int32_t status, std::string localized, std::string description)
    : Error(std::move(localized), std::move(description)), kind_(kind), status_(status) {}

// `text` must end with its own separator, since the number is appended directly. For loadFailed
// with status 5 and detail "timeout", the display text is "Keychain load failed: 5" and the
// description "KeychainError.loadFailed(5): timeout"; an empty detail drops the colon too.
KeychainError KeychainError::withStatus(Kind kind, const char* name, const char* text, std::int32_t status,
                                        const std::string& detail) {
    std::string description = std::string("KeychainError.") + name + "(" + std::to_string(status) + ")";
    if (!detail.empty()) description += ": " + detail;
    return KeychainError(kind, status, text + std::to_string(status), std::move(description));
}

KeychainError KeychainError::saveFailed(std::int32_t status, const std::string& detail) {
    return withStatus(Kind::saveFailed, "saveFailed", "Keychain save failed: ", status, detail);
}

KeychainError KeychainError::loadFailed(std::int32_t status, const std::string& detail) {
    return withStatus(Kind::loadFailed, "loadFailed", "Keychain load failed: ", status, detail);
}

KeychainError KeychainError::deleteFailed(std::int32_t status, const std::string& detail) {
    return withStatus(Kind::deleteFailed, "deleteFailed", "Keychain delete failed: ", status, detail);
}

KeychainError KeychainError::encodingFailed() {
    return KeychainError(Kind::encodingFailed, 0, "Failed to encode credentials", "KeychainError.encodingFailed");
}

KeychainError KeychainError::decodingFailed() {
    return KeychainError(Kind::decodingFailed, 0, "Failed to decode credentials", "KeychainError.decodingFailed");
}

KeychainError KeychainError::itemNotFound() {
    return KeychainError(Kind::itemNotFound, 0, "Keychain item not found", "KeychainError.itemNotFound");
}

KeychainError KeychainError::locked(const std::string& detail) {
    return KeychainError(Kind::locked, 0, kLockedText, "KeychainError.locked: " + detail);
}

}  // namespace vt
