/*
 * Holds the errno of each settings file whose save is failing and words it in Spanish, beside a
 * separate notice about a settings file that was set aside. A failed save goes through report()
 * and a good one through clear(); both emit changed() only when the map really changes, and a
 * listener then reads the message again.
 */
#include "platform/save_problems.h"

#include <cerrno>
#include <utility>

namespace velta {

SaveProblems &SaveProblems::shared()
{
    // Never destroyed: the settings' own statics clear their problem as they go at exit,
    // and they may have been made before this one.
    static auto *instance = new SaveProblems;
    return *instance;
}

QString SaveProblems::settingsMessageFor(int error)
{
    const QString why = error == ENOSPC || error == EDQUOT ? QStringLiteral(": no queda espacio en el disco")
                        : error == EROFS                   ? QStringLiteral(": el disco es de solo lectura")
                        : error == EACCES || error == EPERM ? QStringLiteral(": no hay permiso para escribir")
                                                            : QString();
    return QStringLiteral("No se pudieron guardar los ajustes%1. Velta lo volverá a intentar; "
                          "hasta entonces el archivo guardado conserva los anteriores.")
        .arg(why);
}

QString SaveProblems::setAsideMessage(const QString &asideName, bool othersKept)
{
    if (othersKept)
        return QStringLiteral("Parte de los ajustes guardados no se podía leer: se sustituyó y el archivo tal como "
                              "estaba se apartó como «%1». Los demás ajustes se conservan.")
            .arg(asideName);
    return QStringLiteral("El archivo de ajustes no se podía leer: se apartó como «%1» y Velta usa los ajustes "
                          "iniciales.")
        .arg(asideName);
}

void SaveProblems::reportSetAside(const QString &asideName, bool othersKept)
{
    m_setAside = setAsideMessage(asideName, othersKept);
    Q_EMIT changed();
}

QString SaveProblems::takeSetAsideNotice()
{
    // Empties the notice without emitting changed(), so a second window that asks gets an empty
    // string.
    return std::exchange(m_setAside, QString());
}

QString SaveProblems::settingsMessage() const
{
    // QMap keeps its keys sorted, so with several files failing the reason shown is that of the
    // name that sorts first, not of the latest failure.
    return m_failing.isEmpty() ? QString() : settingsMessageFor(m_failing.first());
}

void SaveProblems::report(const QString &file, int error)
{
    // A retry that fails the same way stays silent. The contains() test is needed because value()
    // also gives 0 for an absent file, and 0 is a valid error here.
    if (m_failing.contains(file) && m_failing.value(file) == error)
        return;
    m_failing.insert(file, error);
    Q_EMIT changed();
}

void SaveProblems::clear(const QString &file)
{
    if (m_failing.remove(file) > 0)
        Q_EMIT changed();
}

} // namespace velta
