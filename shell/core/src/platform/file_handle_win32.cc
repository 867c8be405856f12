/*
 * Closes a file handle on Windows by passing its native value to CloseHandle.
 */
#include <windows.h>

#include "korvel/platform/file_handle.h"

namespace korvel {

void FileHandle::close_native(Native native) { ::CloseHandle(reinterpret_cast<HANDLE>(native)); }

}  // namespace korvel
