/*
 * Builds an object's default name and text from its run-time type and its address.
 */
#include "rt/object.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace rt {

std::string Object::TypeName() const {
  const char* raw = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  // Copied into a string before the buffer is freed below; a failed demangling leaves the mangled
  // name.
  std::string name = status == 0 && demangled ? demangled : raw;
  std::free(demangled);
  return "*" + name;
}

std::string Object::String() const {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(this));
  return "&" + TypeName() + "{" + addr + "}";
}

}  // namespace rt
