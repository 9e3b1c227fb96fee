// A Qt program that copies: it puts its first argument on the clipboard as text, with
// each further "type=value" argument as a type of its own, prints "copied" and keeps
// serving the copy until it is killed. The other end of the clipboard tests.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return 2;
    auto *mime = new QMimeData;
    mime->setText(args.first());
    for (const QString &pair : args.mid(1)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        if (eq > 0)
            mime->setData(pair.left(eq), pair.mid(eq + 1).toUtf8());
    }
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    std::printf("copied\n");
    std::fflush(stdout);
    return app.exec();
}
