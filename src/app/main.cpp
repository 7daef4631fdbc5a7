/*
 * Answers --version and --help on the console, returns 1 when no display is configured, and
 * otherwise runs the game window's event loop. Title, icon, font substitutes and error reporter
 * are set before the window is constructed, so they already apply while it is built.
 */
#include "applicationerrors.h"
#include "errorbox.h"
#include "game.h"
#include "gamelayout.h"

#include <QApplication>
#include <QFont>
#include <QIcon>

#include <cstdio>
#include <cstring>

namespace {

bool hasDisplay()
{
    // A variable set to an empty value counts too. QT_QPA_PLATFORM is enough alone, since
    // platforms such as offscreen need no display.
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || qEnvironmentVariableIsSet("DISPLAY") ||
           qEnvironmentVariableIsSet("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char *argv[])
{
    // The table takes no options of its own; these two answer without a display.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vardis %s\n", VARDIS_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::puts("Usage: vardis\n"
                  "Opens the game table. \"Server\" hosts the chat on TCP port 10000, "
                  "\"Client\" joins a host.\n"
                  "  --help     show this text\n"
                  "  --version  show the version");
        return 0;
    }
    // Checked before QApplication is constructed, because Qt aborts the process when no platform
    // plugin can start.
    if (!hasDisplay()) {
        std::fputs("vardis: no display to show the game table on (set DISPLAY, or run it "
                   "under Xvfb)\n",
                   stderr);
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(applicationTitle(QString::fromLocal8Bit(argv[0])));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/vardis.xpm")));
    // Where the window's font is not installed, Qt tries these families in order.
    QFont::insertSubstitutions(
        QString::fromUtf8(windowFontFamily),
        {QStringLiteral("IPAGothic"), QStringLiteral("Noto Sans Mono CJK JP")});
    setApplicationErrorReporter(showApplicationErrorBox);

    TGame game;
    Game = &game;
    game.showAtLayout();
    return application.exec();
}
