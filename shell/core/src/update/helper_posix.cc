// The update helper on Linux and other POSIX systems: linux_update_helper.sh,
// run by /bin/sh in a session of its own.
#include "korvel/update/handoff.h"

namespace korvel {

const UpdateHelperKind& native_update_helper() { return kLinuxUpdateHelper; }

}  // namespace korvel
