#include "clipboard/clipboard_store.h"

#include "platform/defaults.h"
#include "platform/log.h"
#include "platform/pasteboard.h"
#include "platform/platform.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLoggingCategory>
#include <QMutex>
#include <QTextBoundaryFinder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace velta {

// Debug only, off unless asked for (QT_LOGGING_RULES="velta.clipboard.debug=true"): each
// copy the history takes, never its content.
Q_LOGGING_CATEGORY(lcClipboard, "velta.clipboard", QtInfoMsg)

namespace {

const QString pausedKey = QStringLiteral("clipboard.paused");
// What password managers on this desktop set on the copies they want forgotten.
const QString passwordManagerHint = QStringLiteral("x-kde-passwordManagerHint");
const QString entrySuffix = QStringLiteral(".entry");
const QString imageSuffix = QStringLiteral(".png");
// A scratch file of a write a kill cut short, where the system has no unnamed files.
const QString scratchPrefix = QStringLiteral(".scratch-");

QString cutToGraphemes(const QString &text, int limit, qsizetype byteLimit)
{
    // The byte bound first: a grapheme of a thousand marks counts once.
    QString out = text;
    if (out.size() * 2 > byteLimit) {
        qsizetype end = byteLimit / 2;
        if (end > 0 && out.at(end - 1).isHighSurrogate())
            --end;
        out.truncate(end);
    }
    if (out.size() <= limit)
        return out;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, out);
    int count = 0;
    while (finder.toNextBoundary() >= 0) {
        if (++count == limit)
            return out.left(finder.position());
    }
    return out;
}

QByteArray png(const QImage &image)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        return {};
    return out;
}

QString errnoText(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(strerror(errno)));
}

bool writeAll(int fd, const QByteArray &data, QString &error)
{
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = errnoText("write failed");
            return false;
        }
        p += n;
        left -= n;
    }
    if (::fsync(fd) != 0) {
        error = errnoText("fsync failed");
        return false;
    }
    return true;
}

void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes a new file whole or not at all, readable by the owner only. It is written
// unnamed and linked in once complete, so a kill leaves nothing behind; where the file
// system has no unnamed files, a named scratch file is renamed in (and swept at load).
QString writeNewFile(const QString &path, const QByteArray &data)
{
    const QString folder = QFileInfo(path).absolutePath();
    const QByteArray target = QFile::encodeName(path);
    QString error;
    const int unnamed = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        bool ok = writeAll(unnamed, data, error);
        if (ok) {
            char proc[64];
            std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", unnamed);
            ::unlink(target.constData()); // an entry is written once; a rerun replaces its copy
            if (::linkat(AT_FDCWD, proc, AT_FDCWD, target.constData(), AT_SYMLINK_FOLLOW) != 0)
                error = errnoText("link failed"), ok = false;
        }
        ::close(unnamed);
        if (ok)
            syncFolder(folder);
        return error;
    }
    QByteArray scratch = QFile::encodeName(folder + QLatin1Char('/') + scratchPrefix) + "XXXXXX";
    const int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0)
        return errnoText("cannot create a scratch file");
    ::fchmod(fd, 0600);
    bool ok = writeAll(fd, data, error);
    ::close(fd);
    if (ok && ::rename(scratch.constData(), target.constData()) != 0)
        error = errnoText("rename failed"), ok = false;
    if (!ok)
        ::unlink(scratch.constData());
    else
        syncFolder(folder);
    return error;
}

// A file of ours, read whole when it is a regular file within `limit` bytes.
std::optional<QByteArray> readOwnFile(const QString &path, qsizetype limit, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errnoText("cannot open");
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
        ::close(fd);
        if (error)
            *error = QStringLiteral("not a regular file within %1 bytes").arg(limit);
        return std::nullopt;
    }
    QByteArray data(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
    data.truncate(done);
    return data;
}

// Renames an unreadable file to "<file>.damaged" (or .damaged-2, … when that is taken);
// the new name, or nothing when the rename failed.
QString setAside(const QString &file)
{
    for (int n = 1; n < 1000; ++n) {
        const QString aside = file + QStringLiteral(".damaged") + (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
        struct stat st;
        if (::lstat(QFile::encodeName(aside).constData(), &st) == 0)
            continue;
        return QFile::rename(file, aside) ? aside : QString();
    }
    return {};
}

// Scratch files a kill left: the single file's ("clipboard.sealed.XXXXXX") and the
// folder's own.
void sweepScratch(const QString &directory, const QString &folder)
{
    QDir top(directory);
    for (const QString &name : top.entryList({ClipboardStore::fileName() + QStringLiteral(".??????")}, QDir::Files | QDir::Hidden | QDir::System))
        top.remove(name);
    QDir own(folder);
    for (const QString &name : own.entryList({scratchPrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System))
        own.remove(name);
}

QString idName(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace

struct ClipboardStore::LoadOutcome {
    History history = History::unavailable;
    QList<ClipEntry> entries; // newest first
    QSet<QUuid> onDisk;
    QString why;
    bool locked = false;
};

struct ClipboardStore::SaveOutcome {
    QSet<QUuid> written;
    QSet<QUuid> removed;
    QString error;
    bool locked = false;
};

// The key, read once without prompting and kept for the disk thread's later jobs.
struct ClipboardStore::KeyHolder {
    QMutex mutex;
    QByteArray bytes;
    // While the key is being deleted, none is read: the old one would be kept again.
    bool removing = false;

    ClipboardVault::Key get(const ClipboardVault &vault)
    {
        QMutexLocker lock(&mutex);
        if (removing)
            return {ClipboardVault::Key::Status::failed, {}, QStringLiteral("the key is being deleted")};
        if (!bytes.isEmpty())
            return {ClipboardVault::Key::Status::found, bytes, {}};
        ClipboardVault::Key key = vault.keyUnprompted();
        if (key.status != ClipboardVault::Key::Status::failed)
            bytes = key.bytes;
        return key;
    }
    void forget()
    {
        QMutexLocker lock(&mutex);
        bytes.fill('\0');
        bytes.clear();
        removing = true;
    }
    void resume()
    {
        QMutexLocker lock(&mutex);
        removing = false;
    }
};

const QSet<QString> &ClipboardStore::ignoredTypes()
{
    static const QSet<QString> types{
        QStringLiteral("org.nspasteboard.ConcealedType"),
        QStringLiteral("org.nspasteboard.TransientType"),
        QStringLiteral("org.nspasteboard.AutoGeneratedType"),
        QStringLiteral("com.agilebits.onepassword"),
        QStringLiteral("de.petermaurer.TransientPasteboardType"),
    };
    return types;
}

ClipboardStore::ClipboardStore(QString directory, ClipboardVault vault, QObject *parent)
    : ClipboardStore(std::move(directory), std::move(vault), Platform::standardDefaults(), Platform::pasteboard(),
                     &Platform::frontmostApplication, parent)
{
}

ClipboardStore::ClipboardStore(QString directory, ClipboardVault vault, Defaults &defaults, Pasteboard &pasteboard,
                               FrontmostApplication frontmost, QObject *parent)
    : QObject(parent)
    , m_directory(std::move(directory))
    , m_file(m_directory + QLatin1Char('/') + fileName())
    , m_folder(m_directory + QLatin1Char('/') + folderName())
    , m_vault(std::move(vault))
    , m_defaults(defaults)
    , m_pasteboard(pasteboard)
    , m_frontmost(std::move(frontmost))
    , m_paused(defaults.boolValue(pausedKey).value_or(false))
    , m_lastChange(pasteboard.changeCount())
    , m_key(std::make_shared<KeyHolder>())
{
    m_pasteboard.watchTypes(QStringList(ignoredTypes().cbegin(), ignoredTypes().cend()));
    QDir().mkpath(m_folder);
    QFile::setPermissions(m_folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_disk.setMaxThreadCount(1);
    m_keyWorker.setMaxThreadCount(1);
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &ClipboardStore::quit);
}

ClipboardStore::~ClipboardStore()
{
    m_keyWorker.waitForDone();
    m_disk.waitForDone();
}

void ClipboardStore::setPaused(bool paused)
{
    m_defaults.set(pausedKey, paused);
    if (m_paused == paused)
        return;
    m_paused = paused;
    Q_EMIT pausedChanged();
}

void ClipboardStore::setEntries(QList<ClipEntry> entries)
{
    if (entries == m_entries)
        return;
    m_entries = std::move(entries);
    Q_EMIT entriesChanged();
}

void ClipboardStore::setHistory(History history)
{
    if (m_history == history)
        return;
    m_history = history;
    Q_EMIT historyChanged();
}

template <typename Job> void ClipboardStore::onDisk(Job job)
{
    ++m_jobs;
    m_disk.start(std::move(job));
}

void ClipboardStore::start()
{
    if (m_history == History::notLoaded || m_history == History::unavailable)
        load();
    if (m_watch)
        return;
    m_lastChange = m_pasteboard.changeCount();
    // Queued: our own write tells too, and copy() marks it as seen only once it is made.
    m_watch = connect(&m_pasteboard, &Pasteboard::changed, this, &ClipboardStore::check, Qt::QueuedConnection);
}

void ClipboardStore::stop()
{
    disconnect(m_watch);
    m_watch = {};
}

namespace {

// Reads the folder's entries (not the images' bytes), newest first; entries that do not
// open or decode are set aside, images without their entry removed.
void readFolder(const QString &folder, const QByteArray &key, QList<ClipEntry> &entries, QSet<QUuid> &onDisk, QString &why)
{
    QDir dir(folder);
    const QStringList names = dir.entryList({QLatin1Char('*') + entrySuffix, QLatin1Char('*') + imageSuffix}, QDir::Files);
    QSet<QString> withEntry;
    for (const QString &name : names) {
        if (!name.endsWith(entrySuffix))
            continue;
        const QString path = dir.filePath(name);
        QString error;
        std::optional<ClipEntry> entry;
        if (auto box = readOwnFile(path, ClipboardStore::textByteLimit * 4 + 4096, &error)) {
            if (auto plain = ClipboardVault::openWith(key, *box))
                entry = ClipEntry::decodeOne(*plain, &error);
            else
                error = QStringLiteral("it does not open with the key");
        }
        const QString stem = name.chopped(entrySuffix.size());
        if (entry && idName(entry->id) == stem
            && (entry->content.isText() || QFile::exists(dir.filePath(stem + imageSuffix)))) {
            withEntry.insert(stem);
            onDisk.insert(entry->id);
            entries.append(std::move(*entry));
            continue;
        }
        if (entry && !entry->content.isText())
            error = QStringLiteral("its image is missing");
        why += QStringLiteral("%1 was set aside (%2); ").arg(name, error.isEmpty() ? QStringLiteral("not ours") : error);
        setAside(path);
    }
    for (const QString &name : names) {
        // An image whose entry was never linked in: a kill between the two writes.
        if (name.endsWith(imageSuffix) && !withEntry.contains(name.chopped(imageSuffix.size())))
            dir.remove(name);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const ClipEntry &a, const ClipEntry &b) { return a.date > b.date; });
}

// Writes one entry: its image first, then the entry that names it.
QString writeEntry(const QString &folder, const QByteArray &key, const ClipEntry &entry)
{
    const QString stem = folder + QLatin1Char('/') + idName(entry.id);
    if (!entry.content.isText()) {
        ClipboardVault::Sealed image = ClipboardVault::sealWith(key, entry.content.image);
        if (!image.ok)
            return image.error;
        if (QString error = writeNewFile(stem + imageSuffix, image.box); !error.isEmpty())
            return error;
    }
    ClipboardVault::Sealed sealed = ClipboardVault::sealWith(key, ClipEntry::encodeOne(entry));
    if (!sealed.ok)
        return sealed.error;
    return writeNewFile(stem + entrySuffix, sealed.box);
}

void removeEntry(const QString &folder, const QUuid &id)
{
    const QString stem = folder + QLatin1Char('/') + idName(id);
    // The entry first: an image left alone is swept at the next load.
    QFile::remove(stem + entrySuffix);
    QFile::remove(stem + imageSuffix);
}

} // namespace

void ClipboardStore::load()
{
    setHistory(History::loading);
    const quint64 clears = m_clears;
    onDisk([this, file = m_file, folder = m_folder, directory = m_directory, vault = m_vault, key = m_key, clears] {
        LoadOutcome outcome;
        sweepScratch(directory, folder);
        const bool single = QFile::exists(file);
        const bool any = single || !QDir(folder).entryList({QLatin1Char('*') + entrySuffix}, QDir::Files).isEmpty();
        ClipboardVault::Key k;
        if (any) {
            k = key->get(vault);
            outcome.locked = k.locked;
        }
        if (!any) {
            outcome.history = History::loaded;
        } else if (k.status == ClipboardVault::Key::Status::failed) {
            outcome.why = k.error;
        } else {
            outcome.history = History::loaded;
            if (k.status == ClipboardVault::Key::Status::created)
                outcome.why = k.error + QStringLiteral("there was no key; a new one was made; ");
            readFolder(folder, k.bytes, outcome.entries, outcome.onDisk, outcome.why);
            if (single) {
                // The history of earlier versions, one sealed file: each entry moves to
                // the folder, and the file goes once all are there.
                QString error;
                std::optional<QList<ClipEntry>> old;
                if (auto box = readOwnFile(file, qsizetype(1) << 30, &error)) {
                    if (auto plain = ClipboardVault::openWith(k.bytes, *box))
                        old = ClipEntry::decode(*plain, &error);
                    else if (error.isEmpty())
                        error = QStringLiteral("the file does not open with the key");
                }
                bool moved = old.has_value();
                for (const ClipEntry &entry : old.value_or(QList<ClipEntry>())) {
                    if (outcome.onDisk.contains(entry.id))
                        continue;
                    if (QString failed = writeEntry(folder, k.bytes, entry); !failed.isEmpty()) {
                        error = failed;
                        moved = false;
                        break;
                    }
                    outcome.onDisk.insert(entry.id);
                    ClipEntry resting = entry;
                    resting.content.image.clear();
                    outcome.entries.append(resting);
                }
                if (moved) {
                    QFile::remove(file);
                } else if (!old) {
                    // Kept for the user rather than removed: a later key may still read it.
                    const QString aside = setAside(file);
                    outcome.why += error + (aside.isEmpty() ? QStringLiteral("; the file could not be set aside")
                                                            : QStringLiteral("; the file was kept as ") + aside);
                } else {
                    outcome.why += QStringLiteral("the history could not be moved: ") + error;
                }
                std::stable_sort(outcome.entries.begin(), outcome.entries.end(),
                                 [](const ClipEntry &a, const ClipEntry &b) { return a.date > b.date; });
            }
        }
        QMetaObject::invokeMethod(this, [this, outcome, clears] { loaded(outcome, clears); }, Qt::QueuedConnection);
    });
}

void ClipboardStore::loaded(const LoadOutcome &outcome, quint64 clearsAtStart)
{
    --m_jobs;
    if (m_clears != clearsAtStart) {
        // Cleared while the folder was read: what was read is gone.
        setHistory(History::loaded);
        if (!m_entries.isEmpty())
            save();
        return;
    }
    if (outcome.history == History::unavailable) {
        qCWarning(lcApp) << "the clipboard history cannot be read now; it is kept as it is on disk:" << outcome.why;
        setHistory(History::unavailable);
        if (outcome.locked)
            keyLocked();
        return;
    }
    if (!outcome.why.isEmpty())
        qCWarning(lcApp) << "the clipboard history starts anew:" << outcome.why;
    m_onDisk = outcome.onDisk;
    // Copies captured while the folder was read are newer than everything in it.
    QList<ClipEntry> merged = m_entries;
    for (const ClipEntry &old : outcome.entries) {
        if (std::none_of(merged.cbegin(), merged.cend(), [&](const ClipEntry &e) { return e.content == old.content; }))
            merged.append(old);
    }
    setHistory(History::loaded);
    setEntries(bounded(std::move(merged)));
    // Saves what was captured meanwhile, and drops what the bounds left out.
    save();
}

QList<ClipEntry> ClipboardStore::bounded(QList<ClipEntry> entries)
{
    qsizetype total = 0;
    qsizetype keep = 0;
    for (; keep < entries.size() && keep < historyLength; ++keep) {
        total += entries[keep].content.bytes();
        if (total > historyByteLimit && keep > 0)
            break;
    }
    entries.resize(keep);
    return entries;
}

void ClipboardStore::check()
{
    const qint64 count = m_pasteboard.changeCount();
    if (count == m_lastChange)
        return;
    m_lastChange = count;
    if (m_paused)
        return;
    capture(m_frontmost ? m_frontmost() : std::nullopt);
}

bool ClipboardStore::concealed() const
{
    const QStringList types = m_pasteboard.types();
    for (const QString &type : types)
        if (ignoredTypes().contains(type))
            return true;
    return types.contains(passwordManagerHint) && m_pasteboard.data(passwordManagerHint).trimmed() == "secret";
}

void ClipboardStore::capture(const std::optional<QString> &source)
{
    if (concealed())
        return;
    if (auto text = m_pasteboard.text()) {
        const QString trimmed = text->trimmed();
        if (!trimmed.isEmpty()) {
            add({QUuid::createUuid(), QDateTime::currentDateTimeUtc(),
                 ClipEntry::Content::ofText(cutToGraphemes(trimmed, textLimit, textByteLimit)), source});
            save();
            return;
        }
    }
    const QImage image = m_pasteboard.image();
    if (image.isNull())
        return;
    // Encoding a large image takes long; it is done on the disk thread, in order.
    const QDateTime date = QDateTime::currentDateTimeUtc();
    onDisk([this, image, date, source] {
        QByteArray data = png(image);
        QMetaObject::invokeMethod(
            this,
            [this, data, date, source] {
                --m_jobs;
                if (data.isEmpty() || data.size() >= imageLimit)
                    return;
                add({QUuid::createUuid(), date, ClipEntry::Content::ofImage(data), source});
                save();
            },
            Qt::QueuedConnection);
    });
}

void ClipboardStore::add(ClipEntry entry)
{
    // Dates order the entries on disk: each new one is later than the one before.
    if (!m_entries.isEmpty() && entry.date <= m_entries.first().date)
        entry.date = m_entries.first().date.addMSecs(1);
    QList<ClipEntry> next;
    next.reserve(historyLength);
    next.append(entry);
    for (const ClipEntry &e : std::as_const(m_entries)) {
        if (!(e.content == entry.content))
            next.append(e);
    }
    setEntries(bounded(std::move(next)));
    qCDebug(lcClipboard) << "a copy is held;" << m_entries.size() << "in the history";
}

void ClipboardStore::copy(const ClipEntry &entry)
{
    if (entry.content.isText()) {
        m_pasteboard.writeText(entry.content.text);
        m_lastChange = m_pasteboard.changeCount();
        add({QUuid::createUuid(), QDateTime::currentDateTimeUtc(), entry.content, entry.sourceBundleID});
        save();
        return;
    }
    if (!entry.content.image.isEmpty()) {
        put(entry, entry.content.image);
        return;
    }
    // At rest on disk: read and opened on the disk thread, put on the clipboard after.
    onDisk([this, entry, read = imageReader()] {
        const QByteArray bytes = read(entry);
        QMetaObject::invokeMethod(
            this,
            [this, entry, bytes] {
                --m_jobs;
                if (bytes.isEmpty()) {
                    qCWarning(lcApp) << "the clipboard history's image could not be read back";
                    return;
                }
                put(entry, bytes);
            },
            Qt::QueuedConnection);
    });
}

void ClipboardStore::put(const ClipEntry &entry, const QByteArray &bytes)
{
    m_pasteboard.writePng(bytes);
    m_lastChange = m_pasteboard.changeCount();
    ClipEntry::Content content = entry.content;
    content.image = bytes;
    add({QUuid::createUuid(), QDateTime::currentDateTimeUtc(), content, entry.sourceBundleID});
    save();
}

std::function<QByteArray(const ClipEntry &)> ClipboardStore::imageReader() const
{
    return [folder = m_folder, vault = m_vault, key = m_key](const ClipEntry &entry) -> QByteArray {
        if (!entry.content.image.isEmpty() || entry.content.isText())
            return entry.content.image;
        const ClipboardVault::Key k = key->get(vault);
        if (k.status != ClipboardVault::Key::Status::found)
            return {};
        const auto box = readOwnFile(folder + QLatin1Char('/') + idName(entry.id) + imageSuffix, imageLimit * 2, nullptr);
        if (!box)
            return {};
        return ClipboardVault::openWith(k.bytes, *box).value_or(QByteArray());
    };
}

void ClipboardStore::remove(const ClipEntry &entry)
{
    QList<ClipEntry> next = m_entries;
    next.removeIf([&](const ClipEntry &e) { return e.id == entry.id; });
    setEntries(std::move(next));
    save();
}

void ClipboardStore::clear()
{
    ++m_clears;
    setEntries({});
    m_onDisk.clear();
    // A history that could not be read is wiped too: clearing is what the user asked.
    if (m_history != History::loading)
        setHistory(History::loaded);
    onDisk([this, file = m_file, folder = m_folder, directory = m_directory] {
        QFile::remove(file);
        QDir dir(folder);
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
            dir.remove(name);
        sweepScratch(directory, folder);
        syncFolder(folder);
        QMetaObject::invokeMethod(this, [this] { --m_jobs; }, Qt::QueuedConnection);
    });
}

void ClipboardStore::removeKey(std::function<void(const SecretResult &)> done)
{
    m_unlockAsked = false;
    // Copies made until the key is gone wait in memory, then are sealed with a new one.
    m_keyRemoving = true;
    onDisk([this, key = m_key, done = std::move(done)] {
        // After the jobs before it: whatever the keyring answers, no later save seals
        // with the old key.
        key->forget();
        QMetaObject::invokeMethod(
            this,
            [this, done] {
                --m_jobs;
                // Deleting a locked item may prompt: on a worker of its own, so no prompt
                // holds the disk thread.
                ++m_jobs;
                m_keyWorker.start([this, vault = m_vault, key = m_key, done] {
                    const SecretResult result = vault.removeKey();
                    key->resume();
                    QMetaObject::invokeMethod(
                        this,
                        [this, result, done] {
                            --m_jobs;
                            m_keyRemoving = false;
                            if (done)
                                done(result);
                            if (m_unsaved)
                                save();
                        },
                        Qt::QueuedConnection);
                });
            },
            Qt::QueuedConnection);
    });
}

void ClipboardStore::save()
{
    m_unsaved = true;
    if (m_keyLocked || m_keyRemoving)
        return; // kept in memory until the key comes
    if (m_history == History::unavailable) {
        // Try to read what is on disk again; once it is read, it is merged and saved.
        load();
        return;
    }
    if (m_history != History::loaded)
        return; // the load that runs saves what was captured meanwhile
    if (m_saving) {
        m_saveAgain = true;
        return;
    }
    // Only what changed: entries not yet on disk are written, those gone removed.
    QList<ClipEntry> toWrite;
    QSet<QUuid> kept;
    for (const ClipEntry &e : std::as_const(m_entries)) {
        kept.insert(e.id);
        if (!m_onDisk.contains(e.id))
            toWrite.append(e);
    }
    QList<QUuid> toRemove;
    for (const QUuid &id : std::as_const(m_onDisk))
        if (!kept.contains(id))
            toRemove.append(id);
    if (toWrite.isEmpty() && toRemove.isEmpty()) {
        m_unsaved = false;
        return;
    }
    m_saving = true;
    const quint64 clears = m_clears;
    onDisk([this, toWrite, toRemove, folder = m_folder, vault = m_vault, key = m_key, clears] {
        SaveOutcome outcome;
        const ClipboardVault::Key k = key->get(vault);
        if (k.status == ClipboardVault::Key::Status::failed) {
            outcome.error = k.error;
            outcome.locked = k.locked;
        } else {
            // New entries before removals: a kill in between leaves a duplicate, never a gap.
            for (const ClipEntry &entry : toWrite) {
                outcome.error = writeEntry(folder, k.bytes, entry);
                if (!outcome.error.isEmpty())
                    break;
                outcome.written.insert(entry.id);
            }
            for (const QUuid &id : toRemove) {
                removeEntry(folder, id);
                outcome.removed.insert(id);
            }
            if (!toRemove.isEmpty())
                syncFolder(folder);
        }
        QMetaObject::invokeMethod(this, [this, outcome, clears] { saved(outcome, clears); }, Qt::QueuedConnection);
    });
}

void ClipboardStore::saved(const SaveOutcome &outcome, quint64 clearsAtStart)
{
    --m_jobs;
    m_saving = false;
    if (m_clears == clearsAtStart) {
        m_onDisk.unite(outcome.written);
        m_onDisk.subtract(outcome.removed);
        // Images at rest are read from disk when needed, not held.
        for (ClipEntry &e : m_entries)
            if (!e.content.isText() && outcome.written.contains(e.id))
                e.content.image = QByteArray();
    }
    if (outcome.locked) {
        m_saveAgain = false;
        keyLocked();
        return;
    }
    if (!outcome.error.isEmpty()) {
        m_saveAgain = false;
        qCWarning(lcApp) << "the clipboard history was not saved:" << outcome.error;
        return;
    }
    const bool again = std::exchange(m_saveAgain, false);
    if (again)
        save();
    else
        m_unsaved = false;
}

bool ClipboardStore::waitForDisk(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(timeoutMs));
    while (m_jobs > 0) {
        if (!m_disk.waitForDone(int(deadline.remainingTime())) || !m_keyWorker.waitForDone(int(deadline.remainingTime())))
            return false;
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
    return true;
}

void ClipboardStore::keyLocked()
{
    if (!m_keyLocked) {
        m_keyLocked = true;
        qCInfo(lcApp) << "the keyring is locked: the clipboard history is kept in memory until it opens";
        Q_EMIT waitingForKeyChanged();
    }
    SecretUnlock *unlock = m_vault.unlocking();
    if (!unlock)
        return;
    if (!m_unlockWatch) {
        m_unlockWatch = connect(unlock, &SecretUnlock::changed, this, &ClipboardStore::keyMayHaveCome);
        connect(unlock, &SecretUnlock::dismissed, this, [] {
            qCInfo(lcApp) << "the keyring's prompt was dismissed: the clipboard history waits for the keyring to open";
        });
    }
    // One prompt a session: the next one comes only after a key was had and lost again.
    if (!m_unlockAsked) {
        m_unlockAsked = true;
        unlock->request(m_vault.service(), ClipboardVault::account());
    }
}

void ClipboardStore::keyMayHaveCome()
{
    if (!m_keyLocked)
        return;
    m_keyLocked = false;
    Q_EMIT waitingForKeyChanged();
    // Read again; a keyring still locked says so and the history goes on waiting.
    if (m_history == History::unavailable)
        load();
    else if (m_unsaved)
        save();
}

void ClipboardStore::quit()
{
    stop();
    const bool drained = waitForDisk(quitWaitMs);
    if (m_keyLocked && m_unsaved)
        qCWarning(lcApp) << "the keyring stayed locked: the clipboard copies kept in memory are lost";
    else if (!drained)
        qCWarning(lcApp) << "the clipboard history's last save did not end in time and may be lost";
}

} // namespace velta
