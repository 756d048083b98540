#pragma once

#include <string>
#include <vector>

namespace quorvel {

// The descriptions of the Direct3D adapters in adapter order; an adapter whose
// identifier cannot be read is left out. Any thread.
std::vector<std::string> listVideoAdapters();

}  // namespace quorvel
