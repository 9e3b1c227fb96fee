#pragma once

#include "platform/login_item.h"

#include <QString>

namespace velta {

// An XDG autostart entry ($XDG_CONFIG_HOME/autostart/velta.desktop) that starts
// `program` at login. Disabled means the file is gone; an entry that the desktop
// marks Hidden or disabled counts as off.
class XdgAutostartLoginItem final : public LoginItem {
public:
    XdgAutostartLoginItem(QString entryPath, QString program);

    static QString standardEntryPath();
    // Quotes one Exec argument as desktop entries require.
    static QString quotedExecArgument(const QString &argument);

    bool isEnabled() const override;
    bool setEnabled(bool enabled) override;

private:
    QString m_entryPath;
    QString m_program;
};

} // namespace velta
