// Run-time loading of a shared library and its entry points by name.
#pragma once
#include <string>

namespace platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();  // does not unload: callers unload explicitly once no thread is inside
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool Load(const std::string& path);  // false on failure; Error() tells why
  bool Loaded() const { return handle_ != nullptr; }
  void Unload();
  const std::string& Error() const { return error_; }
  const std::string& Path() const { return path_; }

  void* Symbol(const char* name) const;
  // Sets `fn` to the entry point of that name; a missing name leaves it null.
  template <class F>
  bool Resolve(const char* name, F& fn) const {
    fn = reinterpret_cast<F>(Symbol(name));
    return fn != nullptr;
  }

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::string error_;
};

}  // namespace platform
