#pragma once

#include <string>

namespace vt {

// The name and version line the executable prints, e.g. "Vellumtide 1.0.0 (1)".
std::string applicationVersionLine();

}  // namespace vt
