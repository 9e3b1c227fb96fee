/*
 * Turns the build stamp header's macros into strings, so their values are fixed at compile time.
 */
#include "shell/build_info.h"

#include "velta_build_stamp.h"

namespace velta::BuildInfo {

QString version()
{
    return QStringLiteral(VELTA_VERSION);
}

QString commit()
{
    return QStringLiteral(VELTA_BUILD_COMMIT);
}

QString date()
{
    return QStringLiteral(VELTA_BUILD_DATE);
}

} // namespace velta::BuildInfo
