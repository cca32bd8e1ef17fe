#pragma once
#include <QString>

// The program's own shared libraries that carry a heavy stack (playback, video work, calls,
// QR codes, SSH). Each is opened the first time a feature needs it and exports one C
// function that gives the feature its implementation.
namespace pelk::modules {

// Where lib<name>.so is looked for: $PELK_MODULE_DIR alone when it is set, else the
// executable's own folder, then the build folder when one was named (below).
QStringList folders();

// Names the build tree's module folder, searched after the executable's own. Only the test
// executables and a build made for development name one; the program never carries it.
void setBuildFolder(const QString& folder);

// Why the file at `path` may not be opened as a module, or nothing when it may: the file and
// every folder above it must belong to the user or to root and be writable by nobody else (a
// folder with the sticky bit, such as /tmp, only lets others add entries of their own).
QString untrusted(const QString& path);

// The exported function `symbol` of module `name`, opened once per file and never closed.
// nullptr when the module or the function is missing or the file is not trusted (untrusted()
// gives a log line); *error then says which.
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
