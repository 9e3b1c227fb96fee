#pragma once

#include <QString>

namespace velta::Paths {

// Before anything asks for a folder: makes sure the process has a home it can name.
// With HOME unset or empty it is taken from the password database; where there is none
// (or it does not exist) the start is refused with the Spanish reason in `problem`. A
// home or XDG folder whose name is not UTF-8 is reached through the open folder itself
// (/proc/<pid>/fd/<n>), so every path built on it holds the folder's own bytes.
bool settleHome(QString *problem);

// Writable base folders; callers append their own subfolder and create it when needed.
QString applicationSupport(); // per-user application data
QString caches();
QString documents();
QString downloads();

// The application's read-only resource files (the wallpapers' pictures): $VELTA_RESOURCES
// when set, else "share/velta" beside the program's folder, as in the build tree and
// in an installed prefix.
QString resources();

} // namespace velta::Paths
