#pragma once
#include <QFileDevice>
#include <QString>

namespace pelk {

// The profile and its caches are this user's alone: folders 0700, files 0600, whatever
// the umask.

// Creates path and each missing parent as 0700 and closes path itself to others when it
// already existed. False when a folder cannot be made.
bool makePrivateDir(const QString& path);

// Closes an open file to others, also one that existed before it was opened.
bool makePrivate(QFileDevice& file);

}  // namespace pelk
