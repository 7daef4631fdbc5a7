#pragma once

#include <QByteArray>
#include <QList>
#include <QWidget>

#include <memory>

class ChatAnnouncer;
class ChatInputEdit;
class ChatLogEdit;
class OneBoxAtATime;
class QFrame;
class QLabel;
class QPushButton;
class RelayAnnouncement;
class RelayHostFinder;
class RelayHostList;
class TClientSocket;
class TCustomWinSocket;
class TServerSocket;
enum class ErrorEvent;

// The game window: the table of four player areas, two board areas, the dice area and the
// chat, and the six handlers that carry out everything the table does.
class TGame : public QWidget
{
    Q_OBJECT

public:
    explicit TGame(QWidget *parent = nullptr);
    ~TGame() override;

    // Shows the window at its place, 800 x 600 with its frame: once the window manager has
    // framed it, the client area shrinks by the frame, once.
    void showAtLayout();

    ChatInputEdit *ChatInput = nullptr;
    QFrame *ChatInputPanel = nullptr;
    QFrame *ChatLogPanel = nullptr;
    ChatLogEdit *ChatLog = nullptr;
    QFrame *ChatPanel = nullptr;
    QPushButton *ServerBtn = nullptr;
    TServerSocket *VardisServer = nullptr;
    TClientSocket *VardisClient = nullptr;
    QPushButton *ClientBtn = nullptr;
    QFrame *Player1 = nullptr;
    QFrame *Player2 = nullptr;
    QFrame *Player3 = nullptr;
    QFrame *Player4 = nullptr;
    QFrame *MAP1 = nullptr;
    QFrame *MAP2 = nullptr;
    QFrame *ChatInputFrame = nullptr;
    QLabel *Panel1 = nullptr;

    void ChatInputKeyDown(int Key, Qt::KeyboardModifiers Shift);
    void ServerBtnClick();
    void VardisClientRead(TCustomWinSocket *Socket);
    void VardisServerClientRead(TCustomWinSocket *Socket);
    void ClientBtnClick();
    void VardisClientError(TCustomWinSocket *Socket, ErrorEvent event, int &ErrorCode);

protected:
    bool event(QEvent *event) override;

private:
    void bindEvents();
    void fitFrameOnce();
    void putBackIntoInput(const QList<QByteArray> &lines);
    void tellConnected();
    void tellClosedByHost();

    bool m_fittingFrame = false;
    // The relay hosts on the LAN, found from the window's start, offered by "Client".
    RelayHostList *m_relayHosts = nullptr;
    RelayHostFinder *m_finder = nullptr;
    // While this window hosts the relay.
    RelayAnnouncement *m_announcement = nullptr;
    // The relay's failures, one box at a time.
    std::unique_ptr<OneBoxAtATime> m_relayErrors;
    // Tells assistive technology the lines and what becomes of the connection.
    ChatAnnouncer *m_announcer = nullptr;
    // The last role taken was "Client": the join is told once established.
    bool m_tellJoin = false;
};

// The one game window of the program.
extern TGame *Game;
