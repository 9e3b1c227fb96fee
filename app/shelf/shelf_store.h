#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace velta {

// The file shelf. Not built yet: it keeps nothing and restores nothing; files
// handed to it are dropped. Its own issue fills it in.
class ShelfStore : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void add(const QList<QUrl> &urls);
};

} // namespace velta
