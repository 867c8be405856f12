/*
 * Names the calling thread, cut to the 15 bytes plus NUL that Linux accepts.
 */
#include "korvel/platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace korvel {

void name_current_thread(std::string_view name) {
  std::string kept(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace korvel
