#pragma once

#include "triage/EmailPreview.h"

#include <functional>
#include <vector>

namespace vt {

// The previews for which `keep` holds, in their order (the wizard's clean-up trial counts the
// messages chosen for archiving with it). Nothing else happens.
std::vector<EmailPreview> filterEmailPreviews(const std::vector<EmailPreview>& previews,
                                              const std::function<bool(const EmailPreview&)>& keep);

}  // namespace vt
