#include "errorbox.h"
#include "eventguard.h"
#include "game.h"
#include "gamelayout.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

#include <cstdio>

namespace {

bool hasDisplay()
{
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY") ||
           qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char *argv[])
{
    if (!hasDisplay()) {
        std::fputs("vardis: no display to show the game table on (set DISPLAY, or run it "
                   "under Xvfb)\n",
                   stderr);
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(applicationTitle(QString::fromLocal8Bit(argv[0])));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/vardis.xpm")));
    QFont::insertSubstitutions(
        QString::fromUtf8(windowFontFamily),
        {QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans Mono CJK JP")});
    setErrorReporter(showApplicationErrorBox);

    TGame game;
    Game = &game;
    game.showAtLayout();
    return application.exec();
}
