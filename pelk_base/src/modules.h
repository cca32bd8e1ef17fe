#pragma once
#include <QString>

// The program's own shared libraries that carry a heavy stack (playback, video work, calls,
// QR codes, SSH). Each is opened the first time a feature needs it and exports one C
// function that gives the feature its implementation.
namespace pelk::modules {

// Where lib<name>.so is looked for: $PELK_MODULE_DIR alone when it is set, else the
// executable's own folder, then the build tree's module folder (the tests' executables).
QStringList folders();

// The exported function `symbol` of module `name`, opened once per file and never closed.
// nullptr when the module or the function is missing; *error then says which.
void* resolve(const QString& name, const char* symbol, QString* error = nullptr);

// resolve() as a typed function pointer.
template <typename F>
F function(const QString& name, const char* symbol, QString* error = nullptr) {
  return reinterpret_cast<F>(resolve(name, symbol, error));
}

// What a module's function `T* symbol()` gives (its table of entry points or a new object);
// nullptr when the module is missing.
template <typename T>
T* make(const QString& name, const char* symbol, QString* error = nullptr) {
  auto entry = function<T* (*)()>(name, symbol, error);
  return entry ? entry() : nullptr;
}

}  // namespace pelk::modules
