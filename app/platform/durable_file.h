#pragma once

#include <QByteArrayView>
#include <QString>

namespace velta::DurableFile {

struct Result {
    int error = 0;   // the errno of the step that failed; 0 when the save landed
    QString message; // that step and its reason, in words fit for the log
    bool ok() const { return error == 0; }
};

// Saves that either land whole or leave the old file as it was. The bytes go to a new
// file beside the target; every write, the sync to disk and the close are checked, and
// only then is it renamed over the target (and the folder synced). On any failure the
// new file is removed and the target is untouched. Callable from any thread.
//
// A new file gets the permissions `mode` allows under the umask; an existing target
// keeps its own.
[[nodiscard]] Result write(const QString &path, QByteArrayView bytes, int mode = 0666);

// Copies `from` to `to` the same way, then checks that the copy holds as many bytes as
// the source before it takes the name `to`. `to` should not exist yet.
[[nodiscard]] Result copy(const QString &from, const QString &to);

// A free name for setting `path` aside with `suffix`: "x.damaged", else "x.damaged-2",
// "x.damaged-3"…, so an earlier copy set aside is never replaced.
QString asideName(const QString &path, const QString &suffix);

} // namespace velta::DurableFile
