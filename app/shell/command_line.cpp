/*
 * Turns the arguments of a start into one verdict and supplies the help and version texts. parse()
 * works in three passes: help or version anywhere wins at once, then the toggle option is taken
 * out, then whatever is left makes the command line invalid. It is meant to run both before and
 * after Qt has removed its own options, and isFinalWithoutQt() tells whether the first result can
 * already be acted on.
 */
#include "shell/command_line.h"

#include "shell/build_info.h"

namespace velta {

const QString CommandLine::settingsRequest = QStringLiteral("settings");
const QString CommandLine::toggleRequest = QStringLiteral("toggle");

CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine line;
    line.request = settingsRequest;
    // Help and version win over errors elsewhere: "--foo -h" still gives help. If both are
    // present, the first one decides.
    for (const QString &argument : arguments) {
        if (argument == QStringLiteral("-h") || argument == QStringLiteral("--help")) {
            line.action = Action::help;
            return line;
        }
        if (argument == QStringLiteral("-V") || argument == QStringLiteral("--version")) {
            line.action = Action::version;
            return line;
        }
    }
    QStringList rest;
    for (const QString &argument : arguments) {
        if (argument == QStringLiteral("--alternar"))
            line.request = toggleRequest;
        else
            rest << argument;
    }
    // A long option nobody knows is reported first: Qt's own options (-platform …) have
    // one dash, and only the second reading knows which of those Qt took.
    QStringList order;
    for (const QString &argument : std::as_const(rest))
        if (argument.startsWith(QStringLiteral("--")))
            order << argument;
    order << rest;
    // The body returns on its first turn, so a single argument is reported and an empty list falls
    // through to run. With "-x --foo" the list is --foo, -x, --foo, so --foo is the offender and
    // its repeat is never reached.
    for (const QString &argument : std::as_const(order)) {
        line.action = Action::invalid;
        line.offending = argument;
        line.error = argument.startsWith(u'-')
                         ? QString::fromUtf8("opción desconocida: «%1»").arg(argument)
                         : QString::fromUtf8("velta no admite argumentos: «%1»").arg(argument);
        return line;
    }
    return line;
}

QString CommandLine::usage()
{
    return QString::fromUtf8(
        "Uso: velta [opción]\n"
        "\n"
        "Inicia Velta: la isla negra del centro superior de la pantalla y su icono en la\n"
        "bandeja del panel. Si Velta ya está en marcha, abre sus ajustes y termina.\n"
        "\n"
        "Opciones:\n"
        "  -h, --help      muestra esta ayuda y termina\n"
        "  -V, --version   muestra la versión, el commit y la fecha de compilación, y termina\n"
        "  --alternar      abre o cierra la isla de la copia en marcha y termina (para un\n"
        "                  atajo del escritorio); si no hay ninguna, inicia Velta\n"
        "\n"
        "Códigos de salida: 0 bien (también cuando ya estaba en marcha y abrió sus ajustes);\n"
        "1 Velta ya está en marcha con esta carpeta personal y no se le pudo pasar la\n"
        "petición, no hay carpeta personal o no hay pantalla; 2 uso incorrecto.\n");
}

QString CommandLine::versionText()
{
    QString text = QStringLiteral("velta ") + BuildInfo::version();
    QStringList stamp;
    // With neither a commit nor a date the brackets are left out; with just one of them there is
    // no comma.
    if (!BuildInfo::commit().isEmpty())
        stamp << BuildInfo::commit();
    if (!BuildInfo::date().isEmpty())
        stamp << BuildInfo::date();
    if (!stamp.isEmpty())
        text += QStringLiteral(" (") + stamp.join(QStringLiteral(", ")) + u')';
    return text;
}

} // namespace velta
