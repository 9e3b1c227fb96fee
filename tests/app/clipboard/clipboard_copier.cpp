// Copies images into a clipboard history, one after another, and says which entry each
// copy became once it is saved: the kill test's subject.
//   clipboard_copier FOLDER KEY_HEX FIRST COUNT
#include "clipboard/clipboard_store.h"
#include "platform/linux/files/json_file_defaults.h"
#include "support/fake_pasteboard.h"

#include <QCoreApplication>
#include <QImage>

#include <cstdio>

using namespace velta;

namespace {

// The history's key, always there.
class FixedKeyStore final : public SecretStore {
public:
    explicit FixedKeyStore(QByteArray key)
        : m_key(std::move(key))
    {
    }
    SecretRead read(const QString &, const QString &) override { return {SecretRead::Status::found, m_key, {}}; }
    std::optional<bool> contains(const QString &, const QString &) override { return true; }
    SecretResult write(const QString &, const QString &, const QByteArray &) override { return {false, QStringLiteral("fixed")}; }
    SecretResult remove(const QString &, const QString &) override { return {false, QStringLiteral("fixed")}; }

private:
    QByteArray m_key;
};

// Image `n`: noise of its own, so each PNG differs and takes a while to encode.
QImage copierImage(int n)
{
    QImage image(320, 240, QImage::Format_RGB32);
    quint32 seed = quint32(n) * 2654435761u + 1;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = seed = seed * 1664525u + 1013904223u;
    }
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return 2;
    FixedKeyStore secrets(QByteArray::fromHex(args.at(2).toLatin1()));
    JsonFileDefaults defaults(args.at(1) + QStringLiteral("/defaults.json"));
    test::FakePasteboard board;
    ClipboardStore store(args.at(1), ClipboardVault(QStringLiteral("com.orvid.velta.clipboard"), secrets), defaults, board,
                         [] { return std::optional<QString>(); });
    store.start();
    store.waitForDisk();
    const int first = args.at(3).toInt();
    const int count = args.at(4).toInt();
    for (int n = first; n < first + count; ++n) {
        board.setImage(copierImage(n));
        QCoreApplication::sendPostedEvents();
        store.waitForDisk();
        QCoreApplication::sendPostedEvents();
        store.waitForDisk();
        if (store.entries().isEmpty())
            return 1;
        std::printf("saved %d %s\n", n, qPrintable(store.entries().first().id.toString(QUuid::WithoutBraces).toUpper()));
        std::fflush(stdout);
    }
    return 0;
}
