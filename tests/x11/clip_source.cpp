// A Qt program that copies: it puts its first argument on the clipboard as text, with
// each further "type=value" argument as a type of its own, prints "copied" and keeps
// serving the copy until it is killed. The other end of the clipboard tests. With
// "--text-after N" first, N types "x-velta-filler-K" come before the text.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    auto *mime = new QMimeData;
    if (args.size() > 2 && args.first() == QStringLiteral("--text-after")) {
        const int fillers = args.at(1).toInt();
        for (int k = 0; k < fillers; ++k)
            mime->setData(QStringLiteral("x-velta-filler-%1").arg(k), "1");
        args = args.mid(2);
    }
    if (args.isEmpty())
        return 2;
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
