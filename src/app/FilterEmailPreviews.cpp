/*
 * Copies the previews that `keep` accepts into a new list; the input stays as it is, and an empty
 * input gives an empty list.
 */
#include "app/FilterEmailPreviews.h"

namespace vt {

std::vector<EmailPreview> filterEmailPreviews(const std::vector<EmailPreview>& previews,
                                              const std::function<bool(const EmailPreview&)>& keep) {
    std::vector<EmailPreview> kept;
    for (const EmailPreview& preview : previews)
        if (keep(preview)) kept.push_back(preview);
    return kept;
}

}  // namespace vt
