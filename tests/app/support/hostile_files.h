#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velta::test {

// Things that may stand where a reader expects a file: each must be passed over at once,
// never blocked on (a FIFO nobody writes), read without end (a device) or read whole (a
// sparse file of a gigabyte).
class SpecialFiles {
public:
    struct Special {
        const char *kind;
        QString path;
    };

    // Makes one of each in `folder`, named `<kind><suffix>`.
    SpecialFiles(const QString &folder, const QString &suffix)
        : SpecialFiles([&](const char *kind) { return folder + u'/' + QLatin1String(kind) + suffix; })
    {
    }
    // Makes one of each at the path `pathFor` gives its kind.
    explicit SpecialFiles(const std::function<QString(const char *kind)> &pathFor)
    {
        auto at = [&](const char *kind) {
            m_all.push_back({kind, pathFor(kind)});
            EXPECT_TRUE(QDir().mkpath(QFileInfo(m_all.back().path).path()));
            return QFile::encodeName(m_all.back().path);
        };
        EXPECT_EQ(::mkfifo(at("fifo").constData(), 0600), 0);
        EXPECT_EQ(::symlink("/dev/zero", at("zero").constData()), 0);
        // Bound where the name is short enough for a socket address, then moved in place.
        const QByteArray socketPath = at("socket");
        const QByteArray shortPath = QFile::encodeName(m_scratch.filePath(QStringLiteral("s")));
        m_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(size_t(shortPath.size()), sizeof address.sun_path);
        std::copy_n(shortPath.constData(), std::min(size_t(shortPath.size()), sizeof address.sun_path - 1),
                    address.sun_path);
        EXPECT_EQ(::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_socket, 1), 0);
        EXPECT_EQ(::rename(shortPath.constData(), socketPath.constData()), 0);
        EXPECT_EQ(::mkdir(at("folder").constData(), 0700), 0);
        EXPECT_EQ(::symlink("/nonexistent/velta", at("dangling").constData()), 0);
        QFile sparse(QFile::decodeName(at("sparse")));
        EXPECT_TRUE(sparse.open(QIODevice::WriteOnly));
        EXPECT_TRUE(sparse.resize(qint64(1) << 30));
    }
    ~SpecialFiles()
    {
        if (m_socket >= 0)
            ::close(m_socket);
    }
    SpecialFiles(const SpecialFiles &) = delete;
    SpecialFiles &operator=(const SpecialFiles &) = delete;

    const std::vector<Special> &all() const { return m_all; }

private:
    QTemporaryDir m_scratch;
    std::vector<Special> m_all;
    int m_socket = -1;
};

// Runs `read` on a thread left behind if it hangs, so a hang fails the test instead of
// the run; none when it did not end within `limit`.
template <typename Read>
auto endsWithin(Read read, std::chrono::seconds limit = std::chrono::seconds(20)) -> std::optional<decltype(read())>
{
    using Value = decltype(read());
    auto promise = std::make_shared<std::promise<Value>>();
    std::future<Value> done = promise->get_future();
    std::thread([promise, read = std::move(read)]() mutable { promise->set_value(read()); }).detach();
    if (done.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return done.get();
}

} // namespace velta::test
