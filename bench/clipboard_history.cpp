// The sealed clipboard history at its largest: 50 entries, 10 of them images of nearly
// 8 MB. Sealing and opening it, and the main thread's longest stall while the store
// saves it (the work runs on the store's disk thread; the goal is no stall over 16 ms).
#include "clipboard/clipboard_store.h"
#include "platform/linux/json_file_defaults.h"
#include "platform/pasteboard.h"
#include "platform/secret_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
