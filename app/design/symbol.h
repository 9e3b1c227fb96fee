#pragma once

#include <QIcon>
#include <QString>

namespace velta {

// Icons by the symbol names the app uses ("drop.fill", "timer", …), drawn for Velta or
// taken from the desktop's icon theme.
namespace Symbol {

QIcon icon(const QString &name);

} // namespace Symbol

} // namespace velta
