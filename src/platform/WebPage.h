#pragma once

#include <functional>
#include <string>

namespace vt {

// Opens an https address in the user's browser with xdg-open, started with an argument vector
// (never through a shell). Returns false when the address is not https or the browser could not
// be started (xdg-open missing, or exiting with a failure within a few seconds).
bool openWebPage(const std::string& url);

// What components that open web pages call; replaceable so that tests can stand in a browser.
using WebPageOpener = std::function<bool(const std::string& url)>;
WebPageOpener defaultWebPageOpener();

}  // namespace vt
