#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace velta {

// The general clipboard as the clipboard history sees it: a change count that grows with
// every new owner of its contents (ours included), what it offers, and writes of exactly
// one item. Main thread only.
class Pasteboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual qint64 changeCount() const = 0;
    // The type identifiers the current contents are offered as.
    virtual QStringList types() const = 0;
    virtual QByteArray data(const QString &type) const = 0;
    // Plain text, when the contents have some.
    virtual std::optional<QString> text() const = 0;
    // An image, when the contents carry one; null otherwise.
    virtual QImage image() const = 0;

    // Types whose mere presence matters to the caller (markers of concealed copies): a
    // reader finds them wherever they stand in however long a list of types.
    virtual void watchTypes(const QStringList &types) { Q_UNUSED(types); }

    // Each replaces the whole contents, so none of the earlier types stay.
    virtual void writeText(const QString &text) = 0;
    virtual void writePng(const QByteArray &png) = 0;

Q_SIGNALS:
    // The change count grew and the getters already answer with the new contents. A
    // source sends it when the system tells of a new owner, never on a timer, so the
    // history costs nothing while nobody copies.
    void changed();
};

namespace Platform {

Pasteboard &pasteboard();
// An identifier of the application whose window is active (its desktop entry, else its
// executable's name), or none when the desktop cannot tell.
std::optional<QString> frontmostApplication();

} // namespace Platform

} // namespace velta
