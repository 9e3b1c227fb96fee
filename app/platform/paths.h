#pragma once

#include <QString>

namespace velta::Paths {

// Writable base folders; callers append their own subfolder and create it when needed.
QString applicationSupport(); // per-user application data
QString caches();
QString documents();
QString downloads();

} // namespace velta::Paths
