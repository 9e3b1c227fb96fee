# Precompiled headers for the Qt-heavy targets: most of their compile time is parsing
# the same Qt and standard headers in every file. Extra arguments are further headers.
function(velta_qt_precompiled target)
  target_precompile_headers(${target} PRIVATE
    <algorithm> <cmath> <functional> <memory> <optional> <vector>
    <QByteArray> <QColor> <QDateTime> <QDBusConnection> <QDBusMessage> <QDBusPendingCallWatcher>
    <QDir> <QFile> <QFileInfo> <QGuiApplication> <QHash> <QImage> <QList> <QObject> <QPainter>
    <QPainterPath> <QPointer> <QScreen> <QString> <QTimer> <QUrl> <QWidget>
    ${ARGN})
endfunction()
