#pragma once

#include <QStringView>

// Every text the game window shows of its own: captions, the host prompt, the dialogs' buttons
// and what a screen reader is told. %1 is filled in by the code that shows them. The socket
// layer's error messages, which the window shows as they are, stay with it (usertexts.h); the
// layout's own captions stand in its table (gamelayout.cpp).
namespace UserText {

// Captions of the game window: at start, and after the last role taken.
inline constexpr QStringView windowCaption = u"Vardis";
inline constexpr QStringView serverCaption = u"Vardis - Server";
inline constexpr QStringView clientCaption = u"Vardis - Client";

// What a screen reader is told of a burst of chat lines: %1 the number of lines.
inline constexpr QStringView newLinesAnnouncement = u"%1 new lines";
// Of a line too long for one utterance: %1 its start, %2 the number of characters left out.
inline constexpr QStringView cutLineAnnouncement = u"%1 … and %2 more characters";
// What a screen reader is told of the client connection: %1 the host as the player gave it.
inline constexpr QStringView joinedAnnouncement = u"Joined %1.";
inline constexpr QStringView hostClosedAnnouncement = u"The host closed the chat.";

// The host prompt.
inline constexpr QStringView hostPromptTitle = u"IP Address";
inline constexpr QStringView hostPromptLabel = u"IP Address";
inline constexpr QStringView okButton = u"OK";
inline constexpr QStringView cancelButton = u"キャンセル";

// The error dialog of the client connection: %1 is the error number.
inline constexpr QStringView errorDialogTitle = u"エラー";
inline constexpr QStringView errorDialogText = u"Socket Error: %1, Try again.";

// The box after one for a failure of the relay's connections, for those that came while it was
// open: %1 their number, %2 the last one's message.
inline constexpr QStringView moreRelayErrors =
    u"%1 more errors of the relay's connections came while the box was open; the last: %2";

// The host prompt's list of the relay hosts found on the LAN, as assistive technology names it.
inline constexpr QStringView relayHostsName = u"Relay hosts found";

} // namespace UserText
