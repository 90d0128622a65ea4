/*
 * Reads the form's address and opens it in the browser from a worker task. The availability check
 * and the opening apply the same address test, so the menu and the action agree.
 */
#include "app/FeedbackForm.h"

#include "app/AppServices.h"
#include "platform/InfoKeys.h"
#include "platform/Log.h"
#include "platform/TaskRunner.h"
#include "platform/WebPage.h"

namespace vt {

std::string feedbackFormURL() { return infoValue(kFeedbackFormURLKey); }

bool feedbackFormAvailable() { return isOpenableWebAddress(feedbackFormURL()); }

void openFeedbackForm(AppServices& services) {
    std::string url = feedbackFormURL();
    if (url.empty()) {
        logLine("Vellumtide", "No feedback form address is configured");
        return;
    }
    // Whatever opener the services hand out, only a secure address is opened.
    if (!isOpenableWebAddress(url)) {
        logLine("Vellumtide", "The feedback form address is not an https address: %@", url);
        return;
    }
    // The opener is fetched here and moved into the task with a copy of the address, so the task
    // does not use `services`.
    auto open = services.webPageOpener();
    services.tasks().start("Opening the feedback form", [open = std::move(open), url](std::stop_token) {
        if (!open(url)) logLine("Vellumtide", "Could not open the feedback form at %@", url);
    });
}

}  // namespace vt
