#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vt {

// Whether openWebPage would try `url`: an https address with a host and no white space or
// control characters.
bool isOpenableWebAddress(const std::string& url);

// Opens an https address in the user's browser with xdg-open, started with an argument vector
// (never through a shell). Returns false when the address is not https (or holds white space or
// control characters) or the browser could not be started: xdg-open missing, or exiting with a
// failure within `exitWait`. An xdg-open still running after `exitWait` counts as opened (some
// desktops run the browser in its place); it is reaped in the background. Blocks for at most
// `exitWait`; call it from a worker thread.
bool openWebPage(const std::string& url, std::chrono::milliseconds exitWait = std::chrono::seconds(3));

// What components that open web pages call; replaceable so that tests can stand in a browser.
using WebPageOpener = std::function<bool(const std::string& url)>;
WebPageOpener defaultWebPageOpener();

}  // namespace vt
