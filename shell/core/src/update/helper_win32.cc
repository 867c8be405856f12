// The update helper on Windows: windows_update_helper.ps1, run by
// powershell.exe without a console window in a process group of its own.
#include "korvel/update/handoff.h"

namespace korvel {

const UpdateHelperKind& native_update_helper() { return kWindowsUpdateHelper; }

}  // namespace korvel
