#pragma once

#include <QStringView>

// Every text the program shows a user, in one place: captions, dialogs, error boxes and the
// socket layer's error messages, which the window shows as they are. %1, %2 and %3 are filled
// in by the code that shows them. The layout's own captions stand in its table (gamelayout.cpp).
namespace UserText {

// Captions of the game window: at start, and after the last role taken.
inline constexpr QStringView windowCaption = u"Vardis";
inline constexpr QStringView serverCaption = u"Vardis - Server";
inline constexpr QStringView clientCaption = u"Vardis - Client";

// What a screen reader is told of a burst of chat lines: %1 the number of lines.
inline constexpr QStringView newLinesAnnouncement = u"%1 new lines";

// The host prompt.
inline constexpr QStringView hostPromptTitle = u"IP Address";
inline constexpr QStringView hostPromptLabel = u"IP Address";
inline constexpr QStringView okButton = u"OK";
inline constexpr QStringView cancelButton = u"キャンセル";

// The error dialog of the client connection: %1 is the error number.
inline constexpr QStringView errorDialogTitle = u"エラー";
inline constexpr QStringView errorDialogText = u"Socket Error: %1, Try again.";

// Errors of the socket layer, shown in the application error box.
inline constexpr QStringView socketNotCreated = u"ソケットが作成できません";
// %1 the system's text, %2 the error number, %3 the call that failed.
inline constexpr QStringView socketApiError = u"Windows ソケットエラー： %1 (%2) [API '%3']";
// %1 the error number of a failure reported after the call that caused it.
inline constexpr QStringView asyncSocketError = u"非同期ソケットエラー %1";
// An error that carried no message of its own.
inline constexpr QStringView unknownError = u"Unknown error";

} // namespace UserText
