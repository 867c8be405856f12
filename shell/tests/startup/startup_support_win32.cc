#include "startup_fixture.h"

namespace korvel::testing {

void use_session_folder(const fs::path&) {}

}  // namespace korvel::testing
