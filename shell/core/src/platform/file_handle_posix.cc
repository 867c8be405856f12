#include <unistd.h>

#include "korvel/platform/file_handle.h"

namespace korvel {

void FileHandle::close_native(Native native) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread has just been given.
  ::close(static_cast<int>(native));
}

}  // namespace korvel
