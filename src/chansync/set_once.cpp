/*
 * call_once picks one winner, and Set returns with closed_ already 1.
 */
#include "chansync/set_once.h"

namespace chansync {

bool SetOnce::Set() {
  bool setHere = false;
  std::call_once(closeOnce_, [&] {
    setHere = true;
    closed_.store(1);
  });
  return setHere;
}

}  // namespace chansync
