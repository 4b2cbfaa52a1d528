/*
 * Wraps one dlopen handle: a load first drops the previous handle, and symbol lookups give null
 * while none is held.
 */
#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace platform {

DynamicLibrary::~DynamicLibrary() = default;

bool DynamicLibrary::Load(const std::string& path) {
  Unload();
  path_ = path;
  // RTLD_NOW binds undefined functions here, so a missing one fails the load and not a later call.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = ::dlerror();
    error_ = e ? e : ("cannot load " + path);
    return false;
  }
  error_.clear();
  return true;
}

void DynamicLibrary::Unload() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (!handle_) return nullptr;
  return ::dlsym(handle_, name);
}

}  // namespace platform
