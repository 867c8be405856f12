#include <stdlib.h>

#include "startup_fixture.h"

namespace korvel::testing {

void use_session_folder(const fs::path& folder) { ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1); }

}  // namespace korvel::testing
