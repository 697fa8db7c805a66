#pragma once
// What start-up gives a package once, before any of its tasks runs: the struct of its
// collaborators (its Deps). One instance per type for the process; read afterwards without a
// lock. Giving again is for tests, between cases, while none of the package's tasks runs.

namespace base {

template <class T>
T& Given() {
  static T value;
  return value;
}

}  // namespace base
