#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace base {

void NameThisThread(std::string_view name) {
  constexpr size_t kMax = 15;
  size_t n = name.size() < kMax ? name.size() : kMax;
  // Back off continuation bytes so the cut never splits a character.
  if (n < name.size()) {
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  }
  const std::string shown(name.substr(0, n));
  // Naming is for people reading tools; a failure changes nothing the driver does.
  (void)pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace base
