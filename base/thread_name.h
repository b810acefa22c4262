// Names the calling thread by its role, so that `top -H`, `ps -L` and profilers show which
// part of the driver is busy ("mqtt-read", "parse t1", "js-exec", ...).
#pragma once

#include <string_view>

namespace base {

// The kernel keeps 15 bytes of a thread's name: longer names are cut, at a UTF-8 character
// boundary so that tools show no broken character.
void NameThisThread(std::string_view name);

}  // namespace base
