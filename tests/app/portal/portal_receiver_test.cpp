/*
 * Runs a PortalReceiver on loopback, sends to it with the velta-send program or, for the burst,
 * with a PortalClient on a thread, and checks what reaches the clipboard, the folder, the notices
 * and the arrival callback. The fixture builds the receiver over a secret store whose failures can
 * be switched on, and its callbacks append to vectors that the tests read. Starting, pairing and
 * forgetting finish some time after the call, so tests poll with waitUntil before they read a
 * port, a code or a key. Sending needs a started receiver, because its arguments are made from the
 * stored key and the current port.
 */
#include "portal/portal_receiver.h"
#include "child_signal.h"

#include "portal/portal_client.h"
#include "portal/portal_security.h"
#include "portal/portal_transition.h"
#include "support/memory_secret_store.h"
#include "support/settings_fixture.h"
#include "wait.h"
#include "qt_messages.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QSet>

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <thread>

namespace velta {
namespace {

using portal::PortalTransition;
using test::waitUntil;

// The item the receiver keeps its key under, built from its own constants, so that a key planted
// or read by a test is the one the receiver uses.
const QString service = QString::fromLatin1(PortalReceiver::keyService);
const QString account = QString::fromLatin1(PortalReceiver::keyAccount);

// A store whose reads or deletes fail, as a locked or absent keyring does.
class FailingSecretStore : public SecretStore {
public:
    test::MemorySecretStore memory;
    // An alias for the map inside memory. Tests plant and inspect items through it without passing
    // the failure flags or adding to the write count.
    QHash<std::pair<QString, QString>, QByteArray> &items = memory.items;
    bool failReads = false;
    bool failRemoves = false;
    // Tells a key that was kept from one that was written again, which comparing the bytes alone
    // could not do.
    std::atomic<int> writes = 0;
    SecretRead read(const QString &s, const QString &a) override
    {
        // The status is unavailable, not a missing item: the receiver has to tell the two apart,
        // since a missing key is replaced and an unreadable one must be left as it is.
        if (failReads)
            return {SecretRead::Status::unavailable, {}, QStringLiteral("locked")};
        return memory.read(s, a);
    }
    std::optional<bool> contains(const QString &s, const QString &a) override { return memory.contains(s, a); }
    SecretResult write(const QString &s, const QString &a, const QByteArray &secret) override
    {
        ++writes;
        return memory.write(s, a, secret);
    }
    SecretResult remove(const QString &s, const QString &a) override
    {
        // Fails before the map is touched, so the item is still there afterwards, as the
        // forgetting test expects.
        if (failRemoves)
            return {false, QStringLiteral("locked")};
        return memory.remove(s, a);
    }
};

// Whether this process has a socket listening on `port` (another process may reuse the
// number as soon as ours is closed, so connecting would prove nothing).
bool listeningHere(quint16 port)
{
    // The inodes of this process's sockets. A descriptor's link ends in socket:[12345]; taking
    // what follows the bracket and dropping the last character leaves 12345, the form the kernel's
    // table uses.
    QSet<QString> ours;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // System is needed because these links point at no real file, and QDir leaves broken links out
    // without it.
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.contains(QStringLiteral("socket:[")))
            ours.insert(target.section(QLatin1Char('['), 1).chopped(1));
    }
    // This table holds IPv4 sockets only. An unreadable table also answers false, so a caller that
    // wants to show a socket has gone should first see it listed, as the stopping test does.
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    // The table writes ports as four uppercase hex digits: 8080 becomes 1F90 and 80 becomes 0050.
    const QString hexPort = QStringLiteral("%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QStringList fields = QString::fromLatin1(line).simplified().split(QLatin1Char(' '));
        // Counting from zero, field 1 is the local address and port, field 3 the state, where 0A
        // means listening, and field 9 the inode. The size check skips the empty piece after the
        // last newline, and the inode check rules out a listener of another process.
        if (fields.size() > 9 && fields[1].endsWith(QLatin1Char(':') + hexPort) && fields[3] == QStringLiteral("0A") &&
            ours.contains(fields[9]))
            return true;
    }
    return false;
}

// The arguments of one playArrival call, kept so that a test can check them after the arrival.
struct Played {
    PortalTransition transition;
    PortalReceiver::Side side;
    QImage preview;
    QString title;
};

// The store is declared before the receiver, so it is destroyed after the receiver that was built
// with it.
class PortalReceiverTest : public test::SettingsFixture {
protected:
    FailingSecretStore secrets;
    std::unique_ptr<PortalReceiver> receiver;
    std::vector<Notice> notices;
    std::vector<Played> played;
    // Counts calls of onLiveChange. One transfer that begins and breaks off is expected to add 2,
    // one call for each way.
    int liveChanges = 0;

    void SetUp() override { makeReceiver(); }

    // Replaces the receiver with a fresh one that is not started, for tests that change a setting
    // or the store first. The new one is constructed before the assignment destroys the old one.
    // The recorded notices, arrivals and live changes are not cleared, so they add up across
    // receivers.
    void makeReceiver()
    {
        receiver = std::make_unique<PortalReceiver>(defaults, secrets, home.downloads());
        // Loopback only and nothing published: the tests never reach a real network.
        receiver->setNetwork({false, true});
        receiver->onArrival = [this](const Notice &notice) { notices.push_back(notice); };
        receiver->onLiveChange = [this] { ++liveChanges; };
        receiver->playArrival = [this](PortalTransition transition, PortalReceiver::Side side, const QImage &preview,
                                       const QString &title) { played.push_back({transition, side, preview, title}); };
    }

    bool startAndWait()
    {
        receiver->start();
        // Both are awaited because callers dereference the port straight after this returns true.
        return waitUntil([&] { return receiver->running() && receiver->port(); }, 10000);
    }

    // Gives an empty array when there is no item, so a size check fails plainly when the key is
    // missing.
    QByteArray storedKey() { return secrets.items.value({service, account}); }

    // The key as the phone keeps it, in a file of its own.
    QString keyFile(const QByteArray &key)
    {
        // Every call writes to this same path, so a path kept from an earlier call holds the newer
        // key after the next one.
        const QString path = home.path() + QStringLiteral("/phone.key");
        QFile file(path);
        // EXPECT and not ASSERT, since gtest's fatal assertions return without a value and so only
        // compile in functions returning void.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Narrowed before the key is written. The sender also refuses a key file that others can
        // read.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(key.toBase64() + '\n');
        return path;
    }

    QStringList address(std::optional<std::uint16_t> port)
    {
        return {QStringLiteral("--a"), QStringLiteral("127.0.0.1:%1").arg(port.value_or(0))};
    }

    // Runs velta-send to the end; returns its exit code, with its output in `output`.
    int send(const QStringList &arguments, QString *output = nullptr)
    {
        QProcess process;
        process.start(QStringLiteral(VELTA_SEND), arguments);
        // False after 30 seconds or when the program could not start; a child still running is
        // killed as the QProcess is destroyed. The wait does not run this thread's event loop, so
        // events queued for it are handled only later, which is why tests still poll for notices
        // after a send has returned.
        if (!process.waitForFinished(30000))
            return -1;
        if (output)
            *output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        // A crash also gives -1, so its signal number is not taken for an exit code.
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QStringList sendArguments(const QStringList &item)
    {
        // The key file is rewritten and the port read at each call, so arguments must be built
        // once the receiver is up, and built again after the key changes or the server restarts.
        return QStringList{QStringLiteral("enviar"), QStringLiteral("--clave"), keyFile(storedKey()),
                           QStringLiteral("--dispositivo"), QStringLiteral("iPhone de Ana")}
               + item + address(receiver->port());
    }

    QString folder() { return home.downloads() + QStringLiteral("/Velta Portal"); }
};

TEST_F(PortalReceiverTest, PairingByCodeHandsOverTheStoredKeyWithANotice)
{
    ASSERT_TRUE(startAndWait());
    ASSERT_EQ(storedKey().size(), 32);
    EXPECT_FALSE(receiver->pairingCode());

    receiver->beginPairing();
    ASSERT_TRUE(waitUntil([&] { return receiver->pairingCode().has_value(); }));
    const ContinuousClock::time_point ends = *receiver->pairingEnds();
    // The window is expected to last 120 seconds; the tolerance of 2 absorbs the time spent
    // waiting for the code to appear.
    EXPECT_NEAR(seconds(ends - ContinuousClock::now()), 120, 2);
    ASSERT_TRUE(receiver->pairingPort());

    // A key file that already exists, readable by all, is made private when overwritten.
    const QString keyPath = home.path() + QStringLiteral("/granted.key");
    {
        // The block closes the file, and so flushes it, before the sender opens the same path.
        QFile old(keyPath);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("vieja\n");
        old.setPermissions(old.permissions() | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }
    QString output;
    ASSERT_EQ(send(QStringList{QStringLiteral("emparejar"), QStringLiteral("--codigo"), *receiver->pairingCode(),
                    QStringLiteral("--clave"), keyPath, QStringLiteral("--dispositivo"), QStringLiteral("iPhone de Ana")}
                       + address(receiver->pairingPort()),
                   &output),
              0)
        << output.toStdString();
    QFile granted(keyPath);
    EXPECT_EQ(granted.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    ASSERT_TRUE(granted.open(QIODevice::ReadOnly));
    // The key file is base64 text, and the trim removes any line ending around it before decoding.
    EXPECT_EQ(QByteArray::fromBase64(granted.readAll().trimmed()), storedKey());

    // Pairing has two effects, the notice and the closing of the window, and the checks below need
    // both. One paired phone uses up the code.
    ASSERT_TRUE(waitUntil([&] { return !notices.empty() && !receiver->pairingCode(); }));
    EXPECT_EQ(notices.front().symbol, QStringLiteral("iphone"));
    EXPECT_EQ(notices.front().title, QStringLiteral("iPhone de Ana emparejado"));
    EXPECT_EQ(notices.front().subtitle, QStringLiteral("Ya puedes lanzar cosas al ordenador"));
    EXPECT_EQ(receiver->lastPaired(), QStringLiteral("iPhone de Ana"));
    EXPECT_FALSE(receiver->pairingEnds());
    EXPECT_TRUE(played.empty()) << "a pairing plays no arrival";
}

TEST_F(PortalReceiverTest, TheQrCodeReadsBackToTheRunningKeyAndName)
{
    EXPECT_TRUE(receiver->qrImage().isNull()) << "no server, no key to show";
    ASSERT_TRUE(startAndWait());
    // One byte per pixel, to match the Lum format that the reader is told to expect.
    const QImage qr = receiver->qrImage().convertToFormat(QImage::Format_Grayscale8);
    ASSERT_FALSE(qr.isNull());

    // The row length is passed because QImage pads rows to four bytes: a row 30 pixels wide takes
    // 32. The view does not own the pixels, so qr has to outlive the read.
    const ZXing::ImageView view(qr.constBits(), qr.width(), qr.height(), ZXing::ImageFormat::Lum,
                                int(qr.bytesPerLine()));
    const ZXing::Result result = ZXing::ReadBarcode(view);
    ASSERT_TRUE(result.isValid());
    const auto pairing = portal::PortalSecurity::parseQR(result.text());
    ASSERT_TRUE(pairing);
    // The size is given because a key may contain zero bytes, and without it the array would end
    // at the first one.
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(pairing->key.data()), qsizetype(pairing->key.size())),
              storedKey());
    // The mac field carries the computer's name, not a hardware address.
    EXPECT_EQ(QString::fromStdString(pairing->mac), receiver->computerName());
    EXPECT_FALSE(receiver->computerName().isEmpty());
}

TEST_F(PortalReceiverTest, TextGoesToTheClipboardWithItsNoticeAndNeverToTheFolder)
{
    ASSERT_TRUE(startAndWait());
    // Accents, ñ and the inverted question mark take more than one byte in UTF-8, so a step that
    // mishandled the encoding would change the text.
    const QString words = QStringLiteral("Hola, ¿qué tal? ñandú");
    QString output;
    ASSERT_EQ(send(sendArguments({QStringLiteral("--texto"), words}), &output), 0) << output.toStdString();

    ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), words);
    EXPECT_EQ(notices.front(), (Notice{QStringLiteral("doc.on.clipboard"), QStringLiteral("Texto del iPhone de Ana"),
                                       QStringLiteral("Copiado en el portapapeles"), Qt::white}));
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played.front().title, QStringLiteral("Texto"));
    EXPECT_TRUE(played.front().preview.isNull());
    EXPECT_FALSE(QDir(folder()).exists());
    EXPECT_FALSE(receiver->receiving());

    // A key that others can read is refused before anything is sent.
    const QString exposed = keyFile(storedKey());
    QFile(exposed).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    QString refused;
    EXPECT_NE(send(QStringList{QStringLiteral("enviar"), QStringLiteral("--clave"), exposed, QStringLiteral("--texto"),
                               QStringLiteral("otro")} + address(receiver->port()),
                   &refused),
              0);
    EXPECT_TRUE(refused.contains(QStringLiteral("chmod 600"))) << refused.toStdString();
    // Something that must not happen cannot be polled for, so a wrongly accepted text gets 200 ms
    // to show up before the count is checked.
    QTest::qWait(200);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(PortalReceiverTest, FilesLandInTheFolderUnderFreeNamesWithTheirNotices)
{
    // SetUp built its receiver before this setting existed, so another is built after it.
    defaults.set(QStringLiteral("portal.side"), QStringLiteral("right"));
    makeReceiver();
    ASSERT_TRUE(startAndWait());
    const QString source = home.path() + QStringLiteral("/informe.pdf");
    QByteArray content(3 << 20, '\0');
    // The low byte of i * 7 runs through all 256 values before repeating, so a chunk lost, or
    // shifted by anything but a multiple of 256, changes the content.
    for (int i = 0; i < content.size(); ++i)
        content[i] = char(i * 7);
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    QSignalSpy receivingChanges(receiver.get(), &PortalReceiver::receivingChanged);
    // The same name is sent twice, so the second file has to move to the free name "informe
    // 2.pdf". Each send ends before the next begins, which fixes the order of the notices.
    for (int i = 0; i < 2; ++i) {
        QString output;
        ASSERT_EQ(send(sendArguments({QStringLiteral("--archivo"), source})), 0) << output.toStdString();
    }
    // The second file may arrive while the first one plays, but with nothing else gathered beside
    // it, it keeps its own name in the notice.
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 2; }));
    EXPECT_EQ(notices[0].title, QStringLiteral("informe.pdf"));
    EXPECT_EQ(notices[1].title, QStringLiteral("informe 2.pdf"));
    EXPECT_EQ(notices[1].symbol, QStringLiteral("arrow.down.to.line"));
    EXPECT_EQ(notices[1].subtitle, QStringLiteral("Descargas › Velta Portal"));
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[1].title, QStringLiteral("informe.pdf")) << "the card shows the offered name";
    EXPECT_EQ(played[1].side, PortalReceiver::Side::right);
    EXPECT_EQ(played[1].transition, PortalTransition::ink);
    for (const QString &name : {QStringLiteral("informe.pdf"), QStringLiteral("informe 2.pdf")}) {
        QFile landed(folder() + QLatin1Char('/') + name);
        ASSERT_TRUE(landed.open(QIODevice::ReadOnly)) << name.toStdString();
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of content.
        EXPECT_TRUE(landed.readAll() == content);
    }
    EXPECT_GT(receivingChanges.count(), 2) << "progress was reported on the way";
    EXPECT_FALSE(receiver->receiving());
    // Every change to live must be followed by one back, so the total is even: 2 if both transfers
    // share one live spell, 4 if each has its own.
    EXPECT_EQ(liveChanges % 2, 0);
    EXPECT_GE(liveChanges, 2);
}

TEST_F(PortalReceiverTest, APhotoGoesToTheClipboardAsAnImageAndIsTheCardsPreview)
{
    ASSERT_TRUE(startAndWait());
    // One solid colour saved in a lossless format, so that a pixel of the preview can be compared
    // exactly.
    QImage photo(64, 40, QImage::Format_RGB32);
    photo.fill(QColor(200, 30, 30));
    const QString source = home.path() + QStringLiteral("/foto.png");
    ASSERT_TRUE(photo.save(source));
    // Known text, so that the photo is seen to replace what was there.
    QGuiApplication::clipboard()->setText(QStringLiteral("antes"));

    ASSERT_EQ(send(sendArguments({QStringLiteral("--archivo"), source, QStringLiteral("--tipo"), QStringLiteral("photo")})), 0);
    ASSERT_TRUE(waitUntil([&] { return !notices.empty(); }));
    // The photo's own bytes, not an image Qt would encode on the main thread when asked.
    QFile sent(source);
    ASSERT_TRUE(sent.open(QIODevice::ReadOnly));
    EXPECT_EQ(QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("image/png")), sent.readAll());
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasImage());
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played.front().preview.size(), photo.size());
    EXPECT_EQ(played.front().preview.pixelColor(5, 5), QColor(200, 30, 30));

    // A "photo" that does not decode is saved all the same and leaves the clipboard alone.
    QGuiApplication::clipboard()->setText(QStringLiteral("antes"));
    const QString broken = home.path() + QStringLiteral("/rota.jpg");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not an image");
    file.close();
    ASSERT_EQ(send(sendArguments({QStringLiteral("--archivo"), broken, QStringLiteral("--tipo"), QStringLiteral("photo")})), 0);
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 2; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("antes"));
    EXPECT_TRUE(QFile::exists(folder() + QStringLiteral("/rota.jpg")));
}

TEST_F(PortalReceiverTest, ATransferThatBreaksOffClearsReceiving)
{
    ASSERT_TRUE(startAndWait());
    const QString source = home.path() + QStringLiteral("/grande.bin");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // resize lengthens the file without writing its 256 MiB, so it is quick to make and still
    // large enough to be in transfer when the test looks.
    ASSERT_TRUE(file.resize(qint64(256) << 20));
    file.close();

    QProcess sender;
    sender.start(QStringLiteral(VELTA_SEND), sendArguments({QStringLiteral("--archivo"), source}));
    ASSERT_TRUE(waitUntil([&] { return receiver->receiving().has_value(); }, 20000));
    // Frozen mid-transfer, then gone: the connection drops before the end.
    test::signalChild(sender, SIGSTOP);
    // While stopped, the sender can neither finish nor close the connection, so these checks do
    // not race the end of the transfer.
    EXPECT_TRUE(receiver->receiving());
    EXPECT_LT(receiver->receiving()->progress, 1.0);
    EXPECT_EQ(receiver->receiving()->name, QStringLiteral("grande.bin"));
    // SIGKILL also ends a stopped process, while the SIGTERM of terminate() would stay pending
    // until it was continued.
    sender.kill();
    sender.waitForFinished();
    EXPECT_TRUE(waitUntil([&] { return !receiver->receiving(); }, 10000));
    EXPECT_EQ(liveChanges, 2);
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("/grande.bin")));
}

TEST_F(PortalReceiverTest, TheStoredKeyIsKeptAndOnlyAMissingOrForeignOneIsReplaced)
{
    test::ExpectedQtWarning locked(QStringLiteral("cannot read the transfer key"));
    struct Case {
        const char *name;
        std::optional<QByteArray> stored;
        bool failReads;
        bool runs;
        bool keepsStored;
    };
    const QByteArray ours(32, 'k');
    // For the 16-byte item, the receiver runs, the stored key becomes 32 bytes that differ from
    // ours, and one write is counted. For the unreadable keyring nothing runs, and the item stays
    // with no write.
    const std::vector<Case> cases = {
        {"a stored 32-byte key", ours, false, true, true},
        {"no key yet", std::nullopt, false, true, false},
        {"a 16-byte item", QByteArray(16, 'x'), false, true, false},
        {"a keyring that cannot be read", ours, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        secrets.items.clear();
        secrets.writes = 0;
        if (c.stored)
            secrets.items.insert({service, account}, *c.stored);
        // Set before start, which is when the key is read.
        secrets.failReads = c.failReads;
        makeReceiver();
        receiver->start();
        if (c.runs) {
            ASSERT_TRUE(waitUntil([&] { return receiver->running(); }));
            EXPECT_TRUE(receiver->error().isEmpty());
            EXPECT_EQ(storedKey().size(), 32);
        } else {
            ASSERT_TRUE(waitUntil([&] { return !receiver->error().isEmpty(); }));
            EXPECT_FALSE(receiver->running());
            EXPECT_FALSE(receiver->port());
            EXPECT_TRUE(receiver->qrImage().isNull());
        }
        EXPECT_EQ(storedKey() == ours, c.keepsStored);
        EXPECT_EQ(secrets.writes, c.keepsStored ? 0 : 1);
    }
}

TEST_F(PortalReceiverTest, ForgettingReplacesTheKeyOrSaysWhyItCannot)
{
    ASSERT_TRUE(startAndWait());
    const QByteArray first = storedKey();
    // Written now, while the old key is at hand. The next call of sendArguments overwrites this
    // file with the new key.
    const QString oldKeyFile = keyFile(first);

    secrets.failRemoves = true;
    test::ExpectedQtWarning locked(QStringLiteral("cannot delete the transfer key"));
    // With the delete failing, the old key must stay and the server must keep running on it; only
    // the error tells of the failure.
    receiver->forgetPairedPhones();
    ASSERT_TRUE(waitUntil([&] { return !receiver->error().isEmpty(); }));
    EXPECT_EQ(storedKey(), first);
    EXPECT_TRUE(receiver->running());

    secrets.failRemoves = false;
    // A window is opened first so that the restart has one to close.
    receiver->beginPairing();
    ASSERT_TRUE(waitUntil([&] { return receiver->pairingCode().has_value(); }));
    receiver->forgetPairedPhones();
    // The size check matters because the item is briefly absent between delete and write, and an
    // empty value also differs from the old key. The server restarts with the new key, so its port
    // is awaited too.
    ASSERT_TRUE(waitUntil([&] { return storedKey().size() == 32 && storedKey() != first && receiver->running() && receiver->port(); }));
    EXPECT_TRUE(receiver->error().isEmpty());
    EXPECT_FALSE(receiver->pairingCode()) << "the restart closed the window";

    // The phone with the old key is refused; the new key gets through.
    QString output;
    // This has to come before the next sendArguments, which would put the new key into the same
    // file and let this send through.
    EXPECT_NE(send(QStringList{QStringLiteral("enviar"), QStringLiteral("--clave"), oldKeyFile, QStringLiteral("--texto"),
                    QStringLiteral("viejo"), QStringLiteral("--intentos"), QStringLiteral("1")}
                       + address(receiver->port()),
                   &output),
              0);
    EXPECT_EQ(send(sendArguments({QStringLiteral("--texto"), QStringLiteral("nuevo")})), 0);
    // One notice in all, which also shows that the refused text produced none.
    ASSERT_TRUE(waitUntil([&] { return notices.size() == 1; }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("nuevo"));
}

TEST_F(PortalReceiverTest, StoppingLeavesNothingListeningEvenRightAfterAStart)
{
    // Each stop comes while the start before it may still be under way. The wait of 300 ms gives a
    // late start time to bring the server up by mistake.
    receiver->start();
    receiver->stop();
    receiver->start();
    receiver->stop();
    QTest::qWait(300);
    EXPECT_FALSE(receiver->running());
    EXPECT_FALSE(receiver->port());

    ASSERT_TRUE(startAndWait());
    // Copied now, because the receiver no longer reports a port once stopped.
    const quint16 port = *receiver->port();
    ASSERT_TRUE(listeningHere(port));
    receiver->beginPairing();
    ASSERT_TRUE(waitUntil([&] { return receiver->pairingCode().has_value(); }));
    receiver->stop();
    EXPECT_FALSE(receiver->running());
    EXPECT_FALSE(receiver->pairingCode());
    EXPECT_FALSE(receiver->pairingEnds());
    // Polled, unlike the state above: running() is false as soon as stop returns, but the socket
    // may close a little later.
    EXPECT_TRUE(waitUntil([&] { return !listeningHere(port); }));
    receiver->beginPairing();
    QTest::qWait(50);
    EXPECT_FALSE(receiver->pairingCode()) << "no server, no window";
}

// How many items the arrivals played stand for: "12 archivos" for twelve.
int itemsPlayed(const std::vector<Played> &played)
{
    int items = 0;
    for (const Played &one : played) {
        const QStringList words = one.title.split(QLatin1Char(' '));
        // "12 archivos" counts 12 and "nota.txt" counts 1. Gathered texts such as "2 textos" also
        // count as 1, so the sum holds for files only.
        const bool gathered = words.size() == 2 && words[1] == QStringLiteral("archivos");
        items += gathered ? words[0].toInt() : 1;
    }
    return items;
}

// Files sent one after another, as fast as the phone can: the arrivals that come while one
// plays are gathered into the next, one card and one notice saying how many.
TEST_F(PortalReceiverTest, ABurstOfFilesIsGatheredIntoAFewArrivals)
{
    ASSERT_TRUE(startAndWait());
    constexpr int count = 300;
    const QString source = home.path() + QStringLiteral("/nota.txt");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("una nota");
    file.close();
    // The key and port are copied out before the thread starts, so the thread touches neither the
    // receiver nor the store.
    const QByteArray stored = storedKey();
    const portal::Bytes key(stored.begin(), stored.end());
    const std::uint16_t port = *receiver->port();
    std::atomic<int> sent = 0;
    std::thread phone([&] {
        asio::io_context io;
        const portal::PortalClient client("iPhone de Ana");
        for (int i = 0; i < count; ++i) {
            auto result = asio::co_spawn(io,
                                         client.send(portal::PortalClient::Item(source.toStdString(), std::nullopt,
                                                                                portal::PortalKind::file),
                                                     {portal::PortalEndpoint{portal::PortalEndpoint::HostPort{"127.0.0.1", port}}}, key,
                                                     PortalTransition::ink, 3, {}),
                                         asio::use_future);
            io.run();
            // run() leaves the context stopped once its work is done. Without the restart the next
            // run() would return at once, and get() would wait for a result that never comes.
            io.restart();
            sent += result.get().ok;
        }
    });
    const bool allSent = waitUntil([&] { return sent == count; }, 120000);
    // Joined before the assertion, because a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    phone.join();
    ASSERT_TRUE(allSent);
    // How the files are grouped depends on timing, so only the sum is fixed: 1, 120 and 179 would
    // do as well as any other split of 300.
    ASSERT_TRUE(waitUntil([&] { return itemsPlayed(played) == count; }, 20000)) << itemsPlayed(played);
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), count);
    // Fewer than 60 arrivals for 300 files means more than 5 files to an arrival on average.
    EXPECT_LT(played.size(), 60u) << "one arrival per file";
    EXPECT_EQ(notices.size(), played.size()) << "one notice per arrival";
    const auto gathered = std::find_if(played.begin(), played.end(), [](const Played &one) {
        return one.title.endsWith(QStringLiteral(" archivos"));
    });
    ASSERT_NE(gathered, played.end());
    EXPECT_TRUE(gathered->preview.isNull()) << "a gathered card shows no one file's picture";
    const auto notice = std::find_if(notices.begin(), notices.end(), [](const Notice &one) {
        return one.title.endsWith(QStringLiteral(" archivos"));
    });
    ASSERT_NE(notice, notices.end());
    EXPECT_EQ(notice->subtitle, QStringLiteral("Descargas › Velta Portal"));
    // Longer than the gathering time, so a leftover group would have played by now. It also lets
    // the last arrival end, so that the first text below is not gathered with the others.
    QTest::qWait(PortalReceiver::gatherMs + 500);
    EXPECT_EQ(itemsPlayed(played), count) << "nothing plays after the burst";

    // Texts gathered say so, and where they went.
    const std::size_t before = notices.size();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(send(sendArguments({QStringLiteral("--texto"), QStringLiteral("nota %1").arg(i)})), 0);
    // Three texts give two notices: the first plays at once, and the two that come meanwhile are
    // gathered into "2 textos".
    ASSERT_TRUE(waitUntil([&] { return notices.size() == before + 2; }, PortalReceiver::gatherMs + 5000));
    EXPECT_EQ(notices.back().title, QStringLiteral("2 textos"));
    EXPECT_EQ(notices.back().subtitle, QStringLiteral("Copiado en el portapapeles"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("nota 2")) << "the last one is on the clipboard";
}

// Quitting while files arrive: the server's hashing and writing threads stop before its
// thread's context goes, so no chunk finished meanwhile reaches a context being destroyed
// (the sanitizers of the test build stop the run if one does), and no partial file stays.
TEST_F(PortalReceiverTest, QuittingWithTransfersInFlightEndsCleanly)
{
    const QString source = home.path() + QStringLiteral("/grande.bin");
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(64) << 20));
    }
    for (int inFlight : {1, 4, 16}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(testing::Message() << inFlight << " in flight, round " << round);
            makeReceiver();
            ASSERT_TRUE(startAndWait());
            std::vector<std::unique_ptr<QProcess>> senders;
            for (int i = 0; i < inFlight; ++i) {
                senders.push_back(std::make_unique<QProcess>());
                senders.back()->start(QStringLiteral(VELTA_SEND),
                                      sendArguments({QStringLiteral("--archivo"), source, QStringLiteral("--intentos"),
                                                     QStringLiteral("1")}));
            }
            ASSERT_TRUE(waitUntil([&] { return receiver->receiving().has_value(); }, 20000));
            // Waits of 0, 20, 40 and 60 ms make the receiver go at different points of the
            // transfers.
            QTest::qWait(20 * round);
            // Destroyed without a stop() first, so the destructor alone has to end the transfers.
            receiver.reset();
            for (auto &sender : senders)
                sender->waitForFinished(10000);
            // Hidden is needed because names that begin with a dot are not listed otherwise. Both
            // the downloads folder and the portal's own folder are searched for partial files.
            const QStringList left = QDir(home.downloads()).entryList({QStringLiteral(".velta-portal-*")},
                                                                       QDir::AllEntries | QDir::Hidden)
                                     + QDir(folder()).entryList({QStringLiteral(".velta-portal-*")},
                                                                QDir::AllEntries | QDir::Hidden);
            EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
        }
    }
}

TEST_F(PortalReceiverTest, TheSideReadsRightOnlyFromTheExactText)
{
    // Only the exact lowercase "right" gives the right side; another case, an empty text or a
    // number falls back to the left.
    const std::vector<std::pair<QVariant, PortalReceiver::Side>> cases = {
        {QStringLiteral("right"), PortalReceiver::Side::right}, {QStringLiteral("Right"), PortalReceiver::Side::left},
        {QString(), PortalReceiver::Side::left},                 {42, PortalReceiver::Side::left},
        {QStringLiteral("left"), PortalReceiver::Side::left},
    };
    for (const auto &[stored, side] : cases) {
        SCOPED_TRACE(stored.toString().toStdString());
        defaults.set(QStringLiteral("portal.side"), stored);
        EXPECT_EQ(PortalReceiver(defaults, secrets, home.downloads()).side(), side);
    }

    QSignalSpy changes(receiver.get(), &PortalReceiver::sideChanged);
    // The loop leaves "left" stored, which would satisfy the check below even if setSide wrote
    // nothing, so it is removed first.
    defaults.remove(QStringLiteral("portal.side"));
    // The side is already left, so no change is signalled, yet the value must still be stored.
    receiver->setSide(PortalReceiver::Side::left);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(defaults.string(QStringLiteral("portal.side")), QStringLiteral("left")) << "written on every assignment";
    receiver->setSide(PortalReceiver::Side::right);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(defaults.string(QStringLiteral("portal.side")), QStringLiteral("right"));
}

} // namespace
} // namespace velta
