#pragma once

#include <QStringView>

// The socket layer's error messages, which the window shows as they are in its error box. %1,
// %2 and %3 are filled in by the code that raises them. The window's own texts are in its part
// of the tree (src/app/windowtexts.h).
namespace UserText {

// Errors of the socket layer, shown in the application error box.
inline constexpr QStringView socketNotCreated = u"ソケットが作成できません";
// %1 the system's text, %2 the error number, %3 the call that failed.
inline constexpr QStringView socketApiError = u"Windows ソケットエラー： %1 (%2) [API '%3']";
// %1 the error number of a failure reported after the call that caused it.
inline constexpr QStringView asyncSocketError = u"非同期ソケットエラー %1";
// An error that carried no message of its own.
inline constexpr QStringView unknownError = u"Unknown error";

} // namespace UserText
