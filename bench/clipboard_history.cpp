// The sealed clipboard history at its largest: 50 entries, 10 of them images of nearly
// 8 MB. Sealing and opening it, and the main thread's longest stall while the store
// saves it (the work runs on the store's disk thread; the goal is no stall over 16 ms).
// Then the history as it rests in its folder, twelve 3.8 MB images among fifty entries:
// the process CPU (all threads) of one copy on top of it (the goal: what that copy weighs,
// not the history) and of a start that reads it (the goal: under 0.5 s).
#include "clipboard/clipboard_store.h"
#include "platform/linux/files/json_file_defaults.h"
#include "platform/pasteboard.h"
#include "platform/secret_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>

using namespace velta;

namespace {

struct MemorySecrets final : SecretStore {
    SecretRead read(const QString &s, const QString &a) override
    {
        auto it = items.constFind(s + QLatin1Char('/') + a);
        return it == items.cend() ? SecretRead{SecretRead::Status::notFound, {}, {}} : SecretRead{SecretRead::Status::found, *it, {}};
    }
    std::optional<bool> contains(const QString &s, const QString &a) override { return items.contains(s + QLatin1Char('/') + a); }
    SecretResult write(const QString &s, const QString &a, const QByteArray &secret) override
    {
        items.insert(s + QLatin1Char('/') + a, secret);
        return {true, {}};
    }
    SecretResult remove(const QString &s, const QString &a) override
    {
        items.remove(s + QLatin1Char('/') + a);
        return {true, {}};
    }
    QHash<QString, QByteArray> items;
};

// A clipboard whose every change is one new text.
struct TextBoard final : Pasteboard {
    qint64 changeCount() const override { return count; }
    QStringList types() const override { return {QStringLiteral("text/plain")}; }
    QByteArray data(const QString &) const override { return {}; }
    std::optional<QString> text() const override { return QStringLiteral("copia %1").arg(count); }
    QImage image() const override { return {}; }
    void writeText(const QString &) override { ++count; }
    void writePng(const QByteArray &) override { ++count; }
    qint64 count = 0;
};

QList<ClipEntry> fullHistory()
{
    QList<ClipEntry> entries;
    for (int i = 0; i < ClipboardStore::historyLength; ++i) {
        ClipEntry::Content content;
        if (i % 5 == 0) {
            QByteArray image(ClipboardStore::imageLimit - 1, Qt::Uninitialized);
            QRandomGenerator(quint32(i)).fillRange(reinterpret_cast<quint32 *>(image.data()), image.size() / 4);
            content = ClipEntry::Content::ofImage(image);
        } else {
            content = ClipEntry::Content::ofText(QStringLiteral("texto número %1 ").arg(i).repeated(40));
        }
        entries.append({QUuid::createUuid(), QDateTime::currentDateTimeUtc(), content, QStringLiteral("org.gnome.TextEditor")});
    }
    return entries;
}

const QList<ClipEntry> &history()
{
    static const QList<ClipEntry> h = fullHistory();
    return h;
}

void BM_SealFullHistory(benchmark::State &state)
{
    MemorySecrets secrets;
    ClipboardVault vault(QStringLiteral("bench"), secrets);
    qint64 bytes = 0;
    for (auto _ : state) {
        ClipboardVault::Sealed sealed = vault.seal(ClipEntry::encode(history()));
        bytes = sealed.box.size();
        benchmark::DoNotOptimize(sealed.box.data());
    }
    state.counters["file_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_SealFullHistory)->Unit(benchmark::kMillisecond);

void BM_OpenFullHistory(benchmark::State &state)
{
    MemorySecrets secrets;
    ClipboardVault vault(QStringLiteral("bench"), secrets);
    const QByteArray box = vault.seal(ClipEntry::encode(history())).box;
    for (auto _ : state) {
        ClipboardVault::Opened opened = vault.open(box);
        auto entries = ClipEntry::decode(opened.plaintext);
        if (!entries || entries->size() != ClipboardStore::historyLength)
            state.SkipWithError("the history did not read back");
    }
}
BENCHMARK(BM_OpenFullHistory)->Unit(benchmark::kMillisecond);

// One capture on top of a full history: the store seals and writes all of it on its disk
// thread while the main thread keeps ticking every millisecond.
void BM_MainThreadStallWhileSaving(benchmark::State &state)
{
    QTemporaryDir dir;
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    JsonFileDefaults defaults(dir.path() + QStringLiteral("/defaults.json"));
    MemorySecrets secrets;
    TextBoard board;
    // Seed the file with the full history, then load it as the application would.
    {
        ClipboardVault vault(QStringLiteral("bench"), secrets);
        QDir().mkpath(dir.path() + QStringLiteral("/Velta"));
        QFile f(dir.path() + QStringLiteral("/Velta/clipboard.sealed"));
        f.open(QIODevice::WriteOnly);
        f.write(vault.seal(ClipEntry::encode(history())).box);
    }
    ClipboardStore store(dir.path() + QStringLiteral("/Velta"), ClipboardVault(QStringLiteral("bench"), secrets), defaults,
                         board, [] { return std::optional<QString>(); });
    store.start();
    store.waitForDisk();

    double longest = 0;
    for (auto _ : state) {
        QElapsedTimer sinceTick;
        sinceTick.start();
        double worst = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            worst = std::max(worst, double(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        ticker.start();
        ++board.count;
        store.check(); // capture and save
        QElapsedTimer wall;
        wall.start();
        // Until the disk thread is done, keep the event loop turning as the application does.
        while (wall.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        worst = std::max(worst, double(sinceTick.nsecsElapsed()) / 1e6);
        longest = std::max(longest, worst);
    }
    state.counters["longest_main_stall_ms"] = longest;
}
BENCHMARK(BM_MainThreadStallWhileSaving)->Unit(benchmark::kMillisecond)->Iterations(2);

// Process CPU time, all threads, in milliseconds.
double processCpuMs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3)
        + (double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

// Twelve images of 3.8 MB and 38 texts, moved into the folder by a first start.
void seedImageHistory(const QString &directory, MemorySecrets &secrets, JsonFileDefaults &defaults, TextBoard &board)
{
    QList<ClipEntry> entries;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < ClipboardStore::historyLength; ++i) {
        ClipEntry::Content content;
        if (i < 12) {
            QByteArray image(3800000, Qt::Uninitialized);
            QRandomGenerator(quint32(i)).fillRange(reinterpret_cast<quint32 *>(image.data()), image.size() / 4);
            content = ClipEntry::Content::ofImage(image);
        } else {
            content = ClipEntry::Content::ofText(QStringLiteral("texto número %1 ").arg(i).repeated(40));
        }
        entries.append({QUuid::createUuid(), now.addSecs(-i), content, std::nullopt});
    }
    QDir().mkpath(directory);
    QFile f(directory + QStringLiteral("/clipboard.sealed"));
    f.open(QIODevice::WriteOnly);
    f.write(ClipboardVault(QStringLiteral("bench"), secrets).seal(ClipEntry::encode(entries)).box);
    f.close();
    ClipboardStore first(directory, ClipboardVault(QStringLiteral("bench"), secrets), defaults, board,
                         [] { return std::optional<QString>(); });
    first.start();
    first.waitForDisk();
}

void BM_StartWithAFullImageHistory(benchmark::State &state)
{
    QTemporaryDir dir;
    JsonFileDefaults defaults(dir.path() + QStringLiteral("/defaults.json"));
    MemorySecrets secrets;
    TextBoard board;
    const QString directory = dir.path() + QStringLiteral("/Velta");
    seedImageHistory(directory, secrets, defaults, board);
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuMs();
        ClipboardStore store(directory, ClipboardVault(QStringLiteral("bench"), secrets), defaults, board,
                             [] { return std::optional<QString>(); });
        store.start();
        store.waitForDisk();
        cpu = processCpuMs() - before;
        if (store.entries().size() != ClipboardStore::historyLength)
            state.SkipWithError("the history did not read back");
    }
    state.counters["start_cpu_ms"] = cpu;
}
BENCHMARK(BM_StartWithAFullImageHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyOnAFullImageHistory(benchmark::State &state)
{
    QTemporaryDir dir;
    JsonFileDefaults defaults(dir.path() + QStringLiteral("/defaults.json"));
    MemorySecrets secrets;
    TextBoard board;
    const QString directory = dir.path() + QStringLiteral("/Velta");
    seedImageHistory(directory, secrets, defaults, board);
    ClipboardStore store(directory, ClipboardVault(QStringLiteral("bench"), secrets), defaults, board,
                         [] { return std::optional<QString>(); });
    store.start();
    store.waitForDisk();
    double cpu = 0;
    int copies = 0;
    for (auto _ : state) {
        const double before = processCpuMs();
        ++board.count;
        store.check();
        store.waitForDisk();
        cpu += processCpuMs() - before;
        ++copies;
    }
    state.counters["copy_cpu_ms"] = cpu / std::max(1, copies);
}
BENCHMARK(BM_CopyOnAFullImageHistory)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
