/*
 * Makes the shared error on first use and never frees it.
 */
#include "goutils/utils/capability.h"

namespace utils {

const rt::Error& UnChangedErr() {
  static const rt::Error* err = new rt::Error(rt::Error::New("UnChangedErr"));
  return *err;
}

}  // namespace utils
