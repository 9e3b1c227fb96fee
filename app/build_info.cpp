/*
 * Hands out the VELTA_VERSION macro, a string literal, as a QString.
 */
#include "build_info.h"

namespace velta::BuildInfo {

QString version()
{
    return QStringLiteral(VELTA_VERSION);
}

} // namespace velta::BuildInfo
