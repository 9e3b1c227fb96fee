/*
 * Turns starting a program at login on or off by writing or deleting one desktop entry. The file
 * is the only state: isEnabled() reads it anew on each call, and setEnabled() writes it whole or
 * removes it. The program path goes through quotedExecArgument() on its way into the Exec line.
 */
#include "platform/linux/files/xdg_autostart_login_item.h"

#include "platform/durable_file.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTextStream>

namespace velta {

XdgAutostartLoginItem::XdgAutostartLoginItem(QString entryPath, QString program)
    : m_entryPath(std::move(entryPath))
    , m_program(std::move(program))
{
}

QString XdgAutostartLoginItem::standardEntryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/velta.desktop");
}

QString XdgAutostartLoginItem::quotedExecArgument(const QString &argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString escaped;
    bool needsQuotes = argument.isEmpty();
    for (QChar c : argument) {
        if (reserved.contains(c))
            needsQuotes = true;
        // All four are in the reserved set too, so a backslash is never added to an argument that
        // then stays unquoted.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    // A field code starts with %; a literal one is doubled.
    escaped.replace(QStringLiteral("%"), QStringLiteral("%%"));
    if (!needsQuotes)
        return escaped;
    // Inside the quoted string the file format escapes backslashes once more.
    escaped.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    // With /opt/a $b the loop gives /opt/a \$b and the result is "/opt/a \\$b" in its quotes; 50%
    // needs none and has already returned as 50%%. An empty argument becomes a bare pair of
    // quotes.
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

bool XdgAutostartLoginItem::isEnabled() const
{
    QFile file(m_entryPath);
    // The type is checked first, so a FIFO at this path is never opened, which could block.
    if (!QFileInfo(m_entryPath).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    bool inEntry = false;
    while (!in.atEnd()) {
        QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Lines of other groups must not count, so each header switches the flag on or off.
            inEntry = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        if (line == QStringLiteral("Hidden=true") || line == QStringLiteral("X-GNOME-Autostart-enabled=false"))
            return false;
    }
    // A readable file with neither line counts as on, even an empty one.
    return true;
}

bool XdgAutostartLoginItem::setEnabled(bool enabled)
{
    if (!enabled) {
        // An entry that is already gone is the state asked for, so this succeeds.
        if (!QFileInfo::exists(m_entryPath))
            return true;
        if (QFile::remove(m_entryPath))
            return true;
        qCWarning(lcSettings) << "cannot remove autostart entry" << m_entryPath;
        return false;
    }

    QString folder = QFileInfo(m_entryPath).absolutePath();
    if (!QDir().mkpath(folder)) {
        qCWarning(lcSettings) << "cannot create" << folder;
        return false;
    }
    // Nothing of an older entry is kept, so one switched off by Hidden=true is on again after
    // this.
    QString entry = QStringLiteral("[Desktop Entry]\n"
                                   "Type=Application\n"
                                   "Name=Velta\n"
                                   "Exec=%1\n"
                                   "Icon=velta\n"
                                   "Terminal=false\n"
                                   "NoDisplay=true\n"
                                   "X-GNOME-Autostart-enabled=true\n")
                        .arg(quotedExecArgument(m_program));
    const DurableFile::Result written = DurableFile::write(m_entryPath, entry.toUtf8());
    if (!written.ok()) {
        qCWarning(lcSettings).noquote() << "cannot write autostart entry" << m_entryPath << "-" << written.message;
        return false;
    }
    return true;
}

} // namespace velta
