/*
 * Runs a private PipeWire graph with its session manager, and a PulseAudio server on request,
 * inside a temporary folder and on a private bus. The constructor checks the tools, writes the
 * settings and redirects the runtime variables; launch() then starts the daemons in order and
 * waits until the graph is usable. Nodes and defaults are changed by running command line tools,
 * and since these return before the graph has settled, the methods poll until the change shows.
 * The destructor stops the daemons before it restores the environment.
 */
#include "headless_pipewire.h"

#include "wait.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

namespace velta::test {

namespace {

constexpr int kTimeoutMs = 5000;

// A value in PipeWire's relaxed JSON, quoted so spaces and brackets stay inside it.
QString quoted(const QString &value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + escaped + QLatin1Char('"');
}

// Asks a daemon to end, and ends it if it takes longer than `patienceMs`.
void endDaemon(QProcess &process, int patienceMs)
{
    process.terminate();
    if (!process.waitForFinished(patienceMs)) {
        process.kill();
        process.waitForFinished(1000);
    }
}

} // namespace

HeadlessPipeWire::HeadlessPipeWire(Pulse pulse, Launch when)
    : m_pulse(pulse)
{
    for (const char *program : {"pipewire", "wireplumber", "pw-cli", "pw-metadata"}) {
        if (QStandardPaths::findExecutable(QLatin1String(program)).isEmpty()) {
            m_error = QStringLiteral("%1 is not installed").arg(QLatin1String(program));
            return;
        }
    }
    if (pulse == Pulse::On && QStandardPaths::findExecutable(QStringLiteral("pipewire-pulse")).isEmpty()) {
        m_error = QStringLiteral("pipewire-pulse is not installed");
        return;
    }
    if (!m_dir.isValid() || !m_bus.isRunning()) {
        m_error = QStringLiteral("no temporary folder or private bus");
        return;
    }

    // Runtime sockets, configuration and the session manager's remembered defaults all
    // live in the private folder.
    const QString home = m_dir.path() + QStringLiteral("/home");
    QDir().mkpath(runtimeDir());
    QDir().mkpath(home);
    // The XDG base directory rules want a runtime folder that only its owner can enter.
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    m_env.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtimeDir());
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_bus.address());
    m_env.insert(QStringLiteral("HOME"), home);
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    m_env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    // An inherited remote name could send the tools to a different daemon than the private one.
    m_env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    // Long cycles: the graph runs beside sanitized test processes on a loaded machine,
    // and a cycle missed there is a gap in what the tests listen to.
    const QString drop = home + QStringLiteral("/.config/pipewire/pipewire.conf.d");
    QDir().mkpath(drop);
    QFile quantum(drop + QStringLiteral("/quantum.conf"));
    // The file must be in place before launch(), because pipewire reads its configuration at
    // startup. With minimum and maximum equal to the default, a client's latency request cannot
    // shorten the cycle; 4096 frames last about 85 ms at 48 kHz.
    if (!quantum.open(QIODevice::WriteOnly)
        || quantum.write("context.properties = {\n  default.clock.quantum = 4096\n  default.clock.min-quantum = 4096\n"
                         "  default.clock.max-quantum = 4096\n}\n") < 0) {
        m_error = QStringLiteral("cannot write the graph's settings");
        return;
    }
    quantum.close();
    m_env.remove(QStringLiteral("PULSE_SERVER"));

    // The test process itself is redirected too, so client code running inside it finds the
    // private sockets. An unset variable is saved as nullopt, apart from one set to empty text, so
    // the destructor can restore either state.
    for (const char *name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR"}) {
        m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
        qputenv(name, runtimeDir().toLocal8Bit());
    }
    // Set after the last setup step that can fail; launch() refuses to start anything without it.
    m_prepared = true;
    if (when == Launch::now)
        launch();
    else
        m_error = QStringLiteral("not launched yet");
}

bool HeadlessPipeWire::launch()
{
    // A repeated call starts nothing and reports the current state. After a failed launch the
    // daemon list is empty again, so another attempt is possible.
    if (!m_prepared || !m_daemons.empty())
        return isRunning();
    m_error.clear();
    const Pulse pulse = m_pulse;
    if (!start(QStringLiteral("pipewire"), {}))
        return false;
    // The other daemons connect through this socket, so they are started once it exists.
    if (!waitUntil([&] { return QFile::exists(runtimeDir() + QStringLiteral("/pipewire-0")); }, kTimeoutMs)) {
        m_error = QStringLiteral("pipewire made no socket. ") + logs();
        stopAll();
        return false;
    }
    if (!start(QStringLiteral("wireplumber"), {}))
        return false;
    if (pulse == Pulse::On && !start(QStringLiteral("pipewire-pulse"), {}))
        return false;

    // A socket alone does not make the graph usable: the "default" metadata object, which
    // setDefault() writes to, must be listed as well. With the pulse server on, its own socket
    // must exist too.
    auto ready = [&] {
        std::optional<QByteArray> metadata = run(QStringLiteral("pw-cli"), {QStringLiteral("ls"), QStringLiteral("Metadata")});
        bool graph = metadata && metadata->contains("metadata.name = \"default\"");
        bool pulseReady = pulse == Pulse::Off || QFile::exists(runtimeDir() + QStringLiteral("/pulse/native"));
        return graph && pulseReady;
    };
    if (!waitUntil(ready, 10000)) {
        m_error = QStringLiteral("the session manager did not publish its defaults. ") + logs();
        stopAll();
        return false;
    }
    return true;
}

HeadlessPipeWire::~HeadlessPipeWire()
{
    stopAll();
    // The saved list is empty if setup failed early, and the environment is then left as it was.
    for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
}

QString HeadlessPipeWire::runtimeDir() const
{
    return m_dir.path() + QStringLiteral("/runtime");
}

bool HeadlessPipeWire::start(const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(m_env);
    process->setProcessChannelMode(QProcess::MergedChannels);
    // With merged channels the errors land in this file as well, and logs() later quotes its end
    // in failure messages.
    process->setStandardOutputFile(m_dir.path() + QLatin1Char('/') + program + QStringLiteral(".log"));
    process->start(program, arguments);
    bool started = process->waitForStarted(kTimeoutMs);
    // Stored before the result is checked, so the stopAll() below covers this process too. The
    // local pointer is empty from here on.
    m_daemons.push_back(std::move(process));
    if (!started) {
        m_error = program + QStringLiteral(" did not start");
        // One failed start takes down the daemons already running, so callers simply return false.
        stopAll();
    }
    return started;
}

void HeadlessPipeWire::stopAll()
{
    // The session manager and the pulse server go first, the graph's daemon last.
    for (auto it = m_daemons.rbegin(); it != m_daemons.rend(); ++it) {
        if ((*it)->state() != QProcess::NotRunning)
            endDaemon(**it, 3000);
    }
    // An empty list is what allows launch() to start the daemons again.
    m_daemons.clear();
}

// Ends the first running process with this program name, or returns false if there is none. The
// entry stays in the list, so a later launch() sees a list that is not empty and does not restart
// it.
bool HeadlessPipeWire::stopDaemon(const QString &program)
{
    for (const std::unique_ptr<QProcess> &process : m_daemons) {
        if (process->program() != program || process->state() == QProcess::NotRunning)
            continue;
        endDaemon(*process, kTimeoutMs);
        return true;
    }
    return false;
}

QString HeadlessPipeWire::logs() const
{
    QString text;
    for (const char *program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        QFile file(m_dir.path() + QLatin1Char('/') + QLatin1String(program) + QStringLiteral(".log"));
        // A program that was never started has no log file and is skipped; from the others the
        // last 600 bytes are kept.
        if (file.open(QIODevice::ReadOnly))
            text += QStringLiteral("[%1] %2 ").arg(QLatin1String(program), QString::fromUtf8(file.readAll().right(600)).trimmed());
    }
    return text;
}

// Runs a tool to completion in the private environment. A tool that cannot start, hangs, crashes
// or exits with an error gives nullopt, while success with no output gives an empty array, so
// callers can tell the two apart.
std::optional<QByteArray> HeadlessPipeWire::run(const QString &program, const QStringList &arguments) const
{
    QProcess process;
    process.setProcessEnvironment(m_env);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(kTimeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

// Finds a node by its exact name, or gives -1 if it is absent or the listing failed.
int HeadlessPipeWire::nodeId(const QString &name) const
{
    std::optional<QByteArray> listing = run(QStringLiteral("pw-cli"), {QStringLiteral("ls"), QStringLiteral("Node")});
    if (!listing)
        return -1;
    // Objects are listed as "id N, type …" followed by their indented properties.
    int id = -1;
    // The id is remembered from the header line until the name turns up below it: after "id 42,
    // type …", a line node.name = "mic" answers 42 for "mic". Whole lines are compared, so "mic"
    // does not match "mic2".
    static const QRegularExpression header(QStringLiteral("^\\s*id (\\d+), type"));
    const QString wanted = QStringLiteral("node.name = ") + quoted(name);
    for (const QString &line : QString::fromUtf8(*listing).split(QLatin1Char('\n'))) {
        QRegularExpressionMatch match = header.match(line);
        if (match.hasMatch())
            id = match.captured(1).toInt();
        else if (line.trimmed() == wanted)
            return id;
    }
    return -1;
}

int HeadlessPipeWire::addNullSink(const QString &name, const QMap<QString, QString> &properties)
{
    QMap<QString, QString> all{
        {QStringLiteral("factory.name"), QStringLiteral("support.null-audio-sink")},
        {QStringLiteral("node.name"), name},
        {QStringLiteral("media.class"), QStringLiteral("Audio/Sink")},
        {QStringLiteral("audio.position"), QStringLiteral("FL,FR")},
        // The node outlives the pw-cli that made it.
        {QStringLiteral("object.linger"), QStringLiteral("true")},
    };
    // Entries from the caller replace the presets with the same key, for example another
    // audio.position.
    all.insert(properties);
    QStringList pairs;
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        pairs << it.key() + QLatin1Char('=') + quoted(it.value());
    const QString spec = QStringLiteral("{ ") + pairs.join(QLatin1Char(' ')) + QStringLiteral(" }");
    if (!run(QStringLiteral("pw-cli"), {QStringLiteral("create-node"), QStringLiteral("adapter"), spec}))
        return -1;
    int id = -1;
    // pw-cli may return before the node is listed, so its id is polled for. If it never appears,
    // the last lookup leaves -1 as the result.
    waitUntil([&] { return (id = nodeId(name)) >= 0; }, kTimeoutMs);
    return id;
}

bool HeadlessPipeWire::removeNode(const QString &name)
{
    int id = nodeId(name);
    if (id < 0 || !run(QStringLiteral("pw-cli"), {QStringLiteral("destroy"), QString::number(id)}))
        return false;
    // Waiting until the name is gone lets the caller reuse it, or check the graph, straight away.
    return waitUntil([&] { return nodeId(name) < 0; }, kTimeoutMs);
}

// Creates a virtual microphone: what is played into `sink` comes out of `source`. The nodes live
// as long as the pw-loopback process, which joins the daemon list and, being started later, is
// stopped before the graph's own daemons.
bool HeadlessPipeWire::addLoopbackSource(const QString &source, const QString &sink)
{
    // Names only, so they stay single words inside the property lists.
    if (!start(QStringLiteral("pw-loopback"),
               {QStringLiteral("-m"), QStringLiteral("[ MONO ]"),
                QStringLiteral("--capture-props=node.name=%1 media.class=Audio/Sink").arg(quoted(sink)),
                QStringLiteral("--playback-props=node.name=%1 media.class=Audio/Source").arg(quoted(source))}))
        return false;
    // The two ends appear separately, so both are awaited.
    return waitUntil([&] { return nodeId(sink) >= 0 && nodeId(source) >= 0; }, kTimeoutMs);
}

bool HeadlessPipeWire::setDefaultSink(const QString &name)
{
    return setDefault(QStringLiteral("sink"), name);
}

bool HeadlessPipeWire::setDefaultSource(const QString &name)
{
    return setDefault(QStringLiteral("source"), name);
}

QString HeadlessPipeWire::defaultSink() const
{
    return defaultNode(QStringLiteral("sink"));
}

QString HeadlessPipeWire::defaultSource() const
{
    return defaultNode(QStringLiteral("source"));
}

// Writes the configured default, which is a request, then waits for the session manager to make it
// the effective one. For "sink" it sets default.configured.audio.sink and polls
// default.audio.sink. False therefore also covers a request that was stored but not honoured in
// time, such as one for a node that does not exist.
bool HeadlessPipeWire::setDefault(const QString &kind, const QString &name)
{
    const QString value = QStringLiteral("{ \"name\": ") + quoted(name) + QStringLiteral(" }");
    if (!run(QStringLiteral("pw-metadata"), {QStringLiteral("-n"), QStringLiteral("default"), QStringLiteral("0"),
                                             QStringLiteral("default.configured.audio.") + kind, value,
                                             QStringLiteral("Spa:String:JSON")}))
        return false;
    return waitUntil([&] { return defaultNode(kind) == name; }, kTimeoutMs);
}

// Reads the effective default, not the configured one. Empty text stands for a failed tool as well
// as for no default being set.
QString HeadlessPipeWire::defaultNode(const QString &kind) const
{
    const QString key = QStringLiteral("default.audio.") + kind;
    std::optional<QByteArray> listing = run(QStringLiteral("pw-metadata"), {QStringLiteral("-n"), QStringLiteral("default"), QStringLiteral("0"), key});
    if (!listing)
        return {};
    // Matches a line containing key:'default.audio.sink' value:'{"name":"mic"}' and captures mic.
    // The key is escaped because its dots would otherwise match any character, and the inner
    // pattern steps over escaped quotes instead of ending the name there.
    const QRegularExpression value(QStringLiteral("key:'") + QRegularExpression::escape(key) +
                                   QStringLiteral("' value:'\\{\"name\":\"((?:[^\"\\\\]|\\\\.)*)\"\\}'"));
    QRegularExpressionMatch match = value.match(QString::fromUtf8(*listing));
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace velta::test
