#pragma once

#include <QString>

namespace velta::BuildInfo {

QString version();
// The abbreviated commit the build was made from, with "+cambios" when the build had
// uncommitted changes; empty outside a git checkout.
QString commit();
// When that commit (or its state) was first built, "dd/MM/yyyy HH:mm" local time; empty
// outside a checkout.
QString date();

} // namespace velta::BuildInfo
