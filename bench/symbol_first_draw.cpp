// The main thread's time to draw many symbols for the first time, as a settings page full
// of them does: straight after start (their shapes then come from the thread that builds
// them ahead, or are built where asked), and again two seconds later at another size (the
// shapes built, the pictures not). Wall time of the main thread; run it in a fresh process.
#include "design/symbol.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdio>
#include <iterator>

namespace {

const char *const symbolNames[] = {
    "paintpalette.fill", "gearshape.fill", "square.grid.2x2.fill", "music.note", "slider.vertical.3",
    "tray.full.fill", "list.clipboard.fill", "waveform", "timer", "calendar", "lock.fill", "faceid", "touchid",
    "iphone.radiowaves.left.and.right", "photo.fill", "moon.stars.fill", "laptopcomputer", "wand.and.stars",
    "capsule.fill", "drop.halffull", "doc.on.clipboard", "arrow.triangle.2.circlepath", "arrow.down.to.line",
    "dot.radiowaves.up.forward", "folder", "tray.and.arrow.down.fill", "quote.bubble.fill", "airpods.pro",
};

double drawAll(int px)
{
    QElapsedTimer clock;
    clock.start();
    for (const char *name : symbolNames)
        velta::Symbol::pixmap(QString::fromLatin1(name), px, Qt::white);
    return double(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = int(std::size(symbolNames));
    const double first = drawAll(14);
    QThread::msleep(2000);
    const double later = drawAll(15);
    std::printf("%d symbols drawn for the first time: %.1f ms on the main thread at start, %.1f ms once "
                "their shapes are built\n",
                count, first, later);
    return 0;
}
