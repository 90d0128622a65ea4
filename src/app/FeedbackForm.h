#pragma once

#include <string>

namespace vt {

class AppServices;

// The information key that holds the feedback form's address.
inline constexpr const char* kFeedbackFormURLKey = "FeedbackFormURL";

// The feedback form's address (the information key; empty when none is configured).
std::string feedbackFormURL();

// Whether there is a form to open: an https address is configured. The menu item and the General
// tab's button are offered only then (disabled otherwise).
bool feedbackFormAvailable();

// Opens the feedback form in the browser, on a worker thread of `services.tasks()`. Nothing
// happens (a log line says why) when the address is empty or not https, or the browser cannot be
// started. Returns at once; main thread or any.
void openFeedbackForm(AppServices& services);

}  // namespace vt
