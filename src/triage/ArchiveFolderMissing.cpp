/*
 * Words a refused folder creation for the error's two texts and for refusalText(), with one shared
 * helper.
 */
#include "triage/ArchiveFolderMissing.h"

namespace vt {

namespace {

std::string refusedCreation(const std::string& folder, const MailServerError& refusal) {
    return "refused to create \"" + folder + "\": " + refusal.message();
}

}  // namespace

// The base class is initialised first, so both texts are built before the arguments are moved into
// the members.
ArchiveFolderMissing::ArchiveFolderMissing(std::string folder, MailServerError refusal)
    : Error("No archive folder: the server " + refusedCreation(folder, refusal),
            "ArchiveFolderMissing(\"" + folder + "\", " + refusal.description() + ")"),
      folder_(std::move(folder)), refusal_(std::move(refusal)) {}

std::string ArchiveFolderMissing::refusalText() const { return "The server " + refusedCreation(folder_, refusal_); }

}  // namespace vt
