#pragma once

#include "SourceList.h"

#include <vector>

namespace tessivar::service {

// The built-in sources: maintained public lists, those hosted in mainland China first (the README
// names them).
const std::vector<SourceSpec>& defaultSources();

} // namespace tessivar::service
