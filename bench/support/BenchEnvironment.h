#pragma once

#include <filesystem>

namespace vt::bench {

// Gives this process (and the processes it starts) a fresh root folder of its own, with HOME and
// the XDG folders below it and VELLUMTIDE_TEST_ROOT naming it, as the test main does; no session
// bus and no information file. Exits with 2 when the folder cannot be made.
std::filesystem::path prepareBenchEnvironment();

}  // namespace vt::bench
