#include "game.h"

#include "applicationerrors.h"
#include "chatannouncer.h"
#include "chatinputedit.h"
#include "chatlogedit.h"
#include "chattext.h"
#include "clientsocket.h"
#include "dialogs.h"
#include "gamelayout.h"
#include "layoutbuilder.h"
#include "oneboxatatime.h"
#include "relay.h"
#include "relayannouncement.h"
#include "relayhostfinder.h"
#include "relayhostlist.h"
#include "serversocket.h"
#include "socketerror.h"
#include "windowtexts.h"

#include <QPushButton>
#include <QStringList>
#include <QWindow>

TGame *Game = nullptr;

namespace {

const QString defaultHost = QStringLiteral("127.0.0.1");

} // namespace

TGame::TGame(QWidget *parent)
    : QWidget(parent), m_relayErrors(std::make_unique<OneBoxAtATime>(reportApplicationError))
{
    setWindowTitle(UserText::windowCaption.toString());
    buildGameWindow(*this);
    VardisServer = new TServerSocket(this);
    VardisServer->setObjectName(QStringLiteral("VardisServer"));
    VardisClient = new TClientSocket(this);
    VardisClient->setObjectName(QStringLiteral("VardisClient"));
    VardisClient->Socket()->setChunkLimit(ChatLogEdit::LineBytesAtOnce);
    resize(windowWidth, windowHeight);
    move(windowLeft, windowTop);
    m_announcer = new ChatAnnouncer(this);
    connect(ChatLog, &ChatLogEdit::lineAdded, m_announcer, &ChatAnnouncer::announceLines);
    bindEvents();
    m_relayHosts = new RelayHostList(this);
    m_relayHosts->setObjectName(QStringLiteral("RelayHostList"));
    m_finder = new RelayHostFinder(*m_relayHosts, this);
}

TGame::~TGame()
{
    // The announcement is withdrawn with the listener; the client goes first, then the
    // listening component with its connections.
    delete m_announcement;
    delete VardisClient;
    delete VardisServer;
    if (Game == this)
        Game = nullptr;
}

void TGame::bindEvents()
{
    connect(ChatInput, &ChatInputEdit::keyDown, this, [this](int key, Qt::KeyboardModifiers shift) {
        runGuarded(reportApplicationError, [&] { ChatInputKeyDown(key, shift); });
    });
    connect(ServerBtn, &QPushButton::clicked, this,
            [this] { runGuarded(reportApplicationError, [this] { ServerBtnClick(); }); });
    connect(ClientBtn, &QPushButton::clicked, this,
            [this] { runGuarded(reportApplicationError, [this] { ClientBtnClick(); }); });
    // The socket components call these inside their own guard, which reports as the window's.
    VardisServer->setErrorReporter(
        [this](const ErrorReport &report) { m_relayErrors->report(report); });
    VardisClient->setErrorReporter(reportApplicationError);
    VardisServer->OnClientRead = [this](TCustomWinSocket *socket) {
        VardisServerClientRead(socket);
    };
    VardisClient->OnRead = [this](TCustomWinSocket *socket) { VardisClientRead(socket); };
    VardisClient->OnError = [this](TCustomWinSocket *socket, ErrorEvent event, int &code) {
        VardisClientError(socket, event, code);
    };
    // What a sighted player sees for themselves (the dialog, the lines) a blind one is told.
    VardisClient->OnConnect = [this](TCustomWinSocket *) { tellConnected(); };
    VardisClient->OnDisconnect = [this](TCustomWinSocket *) { tellClosedByHost(); };
}

void TGame::showAtLayout()
{
    m_fittingFrame = true;
    show();
    fitFrameOnce();
}

bool TGame::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // The frame is known only once the window manager has framed the window, which shows as a
    // move, a resize or the first activation; without a window manager it never comes.
    if (m_fittingFrame) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::ActivationChange:
        case QEvent::WindowStateChange:
            fitFrameOnce();
            break;
        default:
            break;
        }
    }
    return handled;
}

void TGame::fitFrameOnce()
{
    QWindow *window = windowHandle();
    if (!window)
        return;
    // A window started maximised or minimised keeps what the window manager gave it.
    if (windowState() != Qt::WindowNoState) {
        m_fittingFrame = false;
        return;
    }
    const QMargins frame = window->frameMargins();
    if (frame.isNull())
        return;
    // Once only: a size the user gives the window later is theirs.
    m_fittingFrame = false;
    resize(windowWidth - frame.left() - frame.right(), windowHeight - frame.top() - frame.bottom());
}

void TGame::ChatInputKeyDown(int Key, Qt::KeyboardModifiers)
{
    if (Key != ChatInputEdit::enterKeyCode)
        return;
    const QByteArray line = encodeChatText(ChatInput->text());
    if (trimChatBytes(line).isEmpty())
        return;
    // With no host to take it, the line stays and the player is told why, once for a held key.
    if (!VardisClient->Active()) {
        if (!ChatInput->autoRepeating())
            showErrorDialog(
                UserText::errorDialogText.toString().arg(SocketFailure::notConnected().code));
        return;
    }
    // The line stays in the input unless the connection took it.
    if (VardisClient->Socket()->SendText(line) > 0)
        ChatInput->clear();
}

void TGame::ServerBtnClick()
{
    if (VardisServer->Active() && VardisClient->Active())
        return;
    VardisServer->Open();
    if (!m_announcement)
        m_announcement = new RelayAnnouncement(VardisServer->Port, this);
    m_tellJoin = false;
    VardisClient->Open();
    setWindowTitle(UserText::serverCaption.toString());
}

void TGame::VardisClientRead(TCustomWinSocket *Socket)
{
    const QByteArray chunk = Socket->ReceiveText();
    if (chunk.isEmpty())
        return;
    ChatLog->addLine(decodeChatText(chunk));
    ChatLog->scrollLines(1);
}

void TGame::VardisServerClientRead(TCustomWinSocket *Socket)
{
    relayReceived(*VardisServer, *Socket);
}

void TGame::ClientBtnClick()
{
    if (VardisClient->Active())
        return;
    do {
        // A host gone without a goodbye would stay listed for minutes: its row goes once it
        // has not answered for a few seconds.
        m_finder->refresh();
        VardisClient->Host =
            InputBox(UserText::hostPromptTitle.toString(), UserText::hostPromptLabel.toString(),
                     defaultHost, m_relayHosts);
    } while (trimChatBytes(VardisClient->Host.toUtf8()).isEmpty());
    m_tellJoin = true;
    VardisClient->Open();
    setWindowTitle(UserText::clientCaption.toString());
}

void TGame::VardisClientError(TCustomWinSocket *Socket, ErrorEvent, int &ErrorCode)
{
    putBackIntoInput(Socket->unacknowledgedTexts());
    showErrorDialog(UserText::errorDialogText.toString().arg(ErrorCode));
    ErrorCode = 0;
}

void TGame::tellConnected()
{
    if (m_tellJoin)
        m_announcer->announceStatus(
            UserText::joinedAnnouncement.toString().arg(VardisClient->Host.trimmed()));
}

void TGame::tellClosedByHost()
{
    m_announcer->announceStatus(UserText::hostClosedAnnouncement.toString());
}

void TGame::putBackIntoInput(const QList<QByteArray> &lines)
{
    // Lines the host never took are not lost with the connection: they follow the draft, so
    // that Enter sends them once joined again. One shown twice is better than one lost.
    if (lines.isEmpty())
        return;
    QStringList texts;
    if (!ChatInput->text().isEmpty())
        texts.append(ChatInput->text());
    for (const QByteArray &line : lines)
        texts.append(decodeChatText(line));
    ChatInput->setText(texts.join(u' '));
}
