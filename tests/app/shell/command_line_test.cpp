/*
 * Checks command lines at two levels. CommandLine::parse() is called directly with argument lists,
 * then the built velta and velta-send programs are run as child processes and judged by exit code,
 * standard output and standard error. runProgram() takes the display variables away first, so
 * velta has to answer or refuse without a screen. In these runs 0 means answered, 1 means no
 * screen for velta or any error of velta-send, and 2 means arguments velta refuses.
 */
#include "shell/command_line.h"

#include "shell/build_info.h"
#include "temp_home.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

using namespace velta;
using Action = CommandLine::Action;

TEST(CommandLine, ArgumentsGiveTheirAction)
{
    struct Case {
        QStringList arguments;
        Action action;
    };
    // The mixed rows fix the precedence: a request for help wins even after an unknown option,
    // while an unknown option wins over --alternar.
    const Case cases[] = {
        {{}, Action::run},
        {{QStringLiteral("--help")}, Action::help},
        {{QStringLiteral("-h")}, Action::help},
        {{QStringLiteral("--version")}, Action::version},
        {{QStringLiteral("-V")}, Action::version},
        {{QStringLiteral("--bogus"), QStringLiteral("--help")}, Action::help},
        {{QStringLiteral("--bogus")}, Action::invalid},
        {{QStringLiteral("ajustes")}, Action::invalid},
        {{QStringLiteral("--alternar")}, Action::run},
        {{QStringLiteral("--alternar"), QStringLiteral("--bogus")}, Action::invalid},
    };
    for (const Case &c : cases) {
        const CommandLine line = CommandLine::parse(c.arguments);
        EXPECT_EQ(line.action, c.action) << c.arguments.join(u' ').toStdString();
        // Both sides are booleans, so this demands an error text for invalid lines and none for
        // the others.
        EXPECT_EQ(line.error.isEmpty(), c.action != Action::invalid) << c.arguments.join(u' ').toStdString();
    }
    // The action is "run" with and without --alternar; the request is what tells the two apart.
    EXPECT_EQ(CommandLine::parse({}).request, CommandLine::settingsRequest);
    EXPECT_EQ(CommandLine::parse({QStringLiteral("--alternar")}).request, CommandLine::toggleRequest);
}

namespace {

struct ProgramRun {
    // Kept when the program did not end normally. No expected code is negative, so a crash or
    // timeout fails the checks instead of passing for an answer.
    int code = -1;
    QString out;
    QString err;
};

// The programs as a person runs them, here without any display.
ProgramRun runProgram(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // Removed as well, because a test run may itself use a platform such as offscreen, with which
    // the child would start without a display.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProgramRun result;
    // False covers a program that could not be started as well as one still running after 20 s; a
    // crash finishes in time but is no normal exit.
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.code = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace

TEST(CommandLine, VeltaAnswersHelpAndVersionWithoutStartingAndRefusesWhatItDoesNotKnow)
{
    const QString velta = QStringLiteral(VELTA_PROGRAM);
    ProgramRun help = runProgram(velta, {QStringLiteral("--help")});
    EXPECT_EQ(help.code, 0) << help.err.toStdString();
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Uso: velta"))) << help.out.toStdString();
    EXPECT_EQ(help.err, QString());

    ProgramRun version = runProgram(velta, {QStringLiteral("--version")});
    EXPECT_EQ(version.code, 0) << version.err.toStdString();
    EXPECT_TRUE(version.out.startsWith(QStringLiteral("velta ") + BuildInfo::version())) << version.out.toStdString();
    // Skipped when the build knows no commit, since any text contains an empty string and the
    // check would say nothing.
    if (!BuildInfo::commit().isEmpty()) {
        EXPECT_TRUE(version.out.contains(BuildInfo::commit())) << version.out.toStdString();
    }

    ProgramRun bogus = runProgram(velta, {QStringLiteral("--bogus")});
    // Distinct from the 1 of a missing display below, so a caller can tell wrong usage from a
    // place where velta cannot run.
    EXPECT_EQ(bogus.code, 2);
    EXPECT_EQ(bogus.out, QString());
    EXPECT_TRUE(bogus.err.contains(QString::fromUtf8("opción desconocida: «--bogus»"))) << bogus.err.toStdString();

    // A bare word could be the value of one of Qt's options, so it is only refused once
    // Qt has read them; without a display that is not reached, and nothing aborts.
    ProgramRun extra = runProgram(velta, {QStringLiteral("extra")});
    EXPECT_EQ(extra.code, 2) << extra.err.toStdString();
    EXPECT_TRUE(extra.err.contains(QString::fromUtf8("velta no admite argumentos: «extra»"))) << extra.err.toStdString();
    // Nothing is wrong with this line, so only the missing display stops the program.
    ProgramRun plain = runProgram(velta, {});
    EXPECT_EQ(plain.code, 1) << plain.err.toStdString();
    EXPECT_TRUE(plain.err.contains(QString::fromUtf8("no hay pantalla"))) << plain.err.toStdString();
    // -display is an option of Qt and must not be refused with 2 as --bogus is. A display that
    // cannot be reached ends like having none.
    ProgramRun gone = runProgram(velta, {QStringLiteral("-display"), QStringLiteral(":97")});
    EXPECT_EQ(gone.code, 1) << gone.err.toStdString();
    EXPECT_TRUE(gone.err.contains(QString::fromUtf8("no hay pantalla"))) << gone.err.toStdString();
}

class VeltaSendManners : public test::TempHomeTest {};

TEST_F(VeltaSendManners, HelpVersionAndEveryErrorInSpanishOnStandardError)
{
    const QString send = QStringLiteral(VELTA_SEND);
    ProgramRun help = runProgram(send, {QStringLiteral("--help")});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("Códigos de salida"))) << help.out.toStdString();
    ProgramRun version = runProgram(send, {QStringLiteral("--version")});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(version.out.startsWith(QStringLiteral("velta-send 0.1.0"))) << version.out.toStdString();

    const QString key = home.path() + QStringLiteral("/clave");
    QFile file(key);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 32 bytes in Base64 and a line end make a well-formed key file, so the cases that name it can
    // fail on the file or number they are about. Closing it writes the contents out before the
    // child reads them.
    file.write(QByteArray(32, 'k').toBase64() + '\n');
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Never created; it serves once as the file to send and once as the key.
    const QString missing = home.path() + QStringLiteral("/no-está.txt");

    struct Case {
        QStringList arguments;
        const char *says;
    };
    // Each row has one thing wrong. "3x" shows that leading digits are not enough for a number,
    // and "nan" that a word some number parsers accept is refused too.
    const Case cases[] = {
        {{QStringLiteral("enviar"), QStringLiteral("--clave"), key, QStringLiteral("--archivo"), missing},
         "no se puede enviar"},
        {{QStringLiteral("enviar"), QStringLiteral("--clave"), key, QStringLiteral("--archivo"), home.path()},
         "no es un archivo normal"},
        {{QStringLiteral("enviar"), QStringLiteral("--clave"), missing, QStringLiteral("--texto"), QStringLiteral("hola")},
         "no existe el archivo de la clave"},
        {{QStringLiteral("enviar"), QStringLiteral("--clave"), key, QStringLiteral("--texto"), QStringLiteral("hola"),
          QStringLiteral("--intentos"), QStringLiteral("abc")},
         "--intentos espera un número entero"},
        {{QStringLiteral("enviar"), QStringLiteral("--clave"), key, QStringLiteral("--texto"), QStringLiteral("hola"),
          QStringLiteral("--intentos"), QStringLiteral("3x")},
         "--intentos espera un número entero"},
        {{QStringLiteral("buscar"), QStringLiteral("--espera"), QStringLiteral("nan")}, "--espera espera un número entero"},
    };
    for (const Case &c : cases) {
        const ProgramRun r = runProgram(send, c.arguments);
        const std::string where = c.arguments.join(u' ').toStdString();
        // Wrong option values give 1 here like any other error, unlike velta, which uses 2 for
        // arguments it refuses.
        EXPECT_EQ(r.code, 1) << where;
        EXPECT_EQ(r.out, QString()) << where << ": errors stay off standard output";
        EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.says))) << where << "\n" << r.err.toStdString();
    }
    // The missing file is named with the reason in Spanish, not the system's English.
    const ProgramRun r = runProgram(send, cases[0].arguments);
    EXPECT_TRUE(r.err.contains(QStringLiteral("no existe"))) << r.err.toStdString();
}
