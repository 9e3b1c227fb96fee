#pragma once

#include <QString>

namespace velta::Paths {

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
