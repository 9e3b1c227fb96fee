#pragma once

#include <QByteArray>
#include <QString>

namespace velta {

// A file Velta did not write, read so that nothing in it can block or flood the reader:
// opened without blocking (a FIFO nobody writes, a device), refused unless it is a regular
// file, and read in bounded steps up to a cap. Runs on a worker (a hung network home
// still blocks the read itself).
struct OutsideFile {
    enum class Failure {
        none,
        missing,    // nothing there, or a dangling link
        notRegular, // a FIFO, a device, a socket, a folder, or a link where none is taken
        tooLarge,   // larger than the cap (or grew past it while read)
        unreadable, // refused by the system or failed while read
    };

    QByteArray bytes;
    Failure failure = Failure::none;
    QString error; // for the log: the file and why it was not read
    qint64 size = 0;    // as the open file told, when it was a regular file
    qint64 mtimeNs = 0; // its last change, nanoseconds since the epoch

    bool ok() const { return failure == Failure::none; }

    enum class Links { follow, refuse };
    // Reads at most `maxBytes` of `path`. With Links::refuse a link in its last step is
    // refused as not regular.
    static OutsideFile read(const QString &path, qint64 maxBytes, Links links = Links::follow);
};

} // namespace velta
