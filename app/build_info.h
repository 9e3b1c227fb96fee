/*
 * Declares the accessor that gives callers the version as a QString.
 */
#pragma once

#include <QString>

namespace velta::BuildInfo {

QString version();

} // namespace velta::BuildInfo
