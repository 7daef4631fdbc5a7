/*
 * Holds the rows the window is built from and the rows assistive technology is told, both handed
 * out as views. The builder walks the first in order, creates each component, finds its parent by
 * name and calls the row's field function to store the widget in the window. Positions count from
 * the parent: ChatInput lies 4+2+2+4 = 12 across and 432+110+2+5 = 549 down the table. Tab order
 * counts among siblings, so ChatInput, inside ChatPanel with 0, comes before ServerBtn with 1. The
 * second set is applied afterwards, by the same names.
 */
#include "gamelayout.h"

#include "chatinputedit.h"
#include "chatlogedit.h"
#include "game.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>

#include <type_traits>

namespace {

// Keeps a component in the window's field, which has the component's own class.
template <auto member> void field(TGame &game, QWidget *component)
{
    using Pointer = std::remove_reference_t<decltype(game.*member)>;
    // The cast checks the class at run time, as the builder picks it from the row's kind and
    // caption, which the compiler can't compare with the field's type.
    game.*member = qobject_cast<Pointer>(component);
    // Fails when row and field disagree: Panel1 is a QLabel, which the builder makes only for a
    // panel with a caption, so emptying that caption would leave the field null.
    Q_ASSERT(game.*member);
}

using K = ComponentKind;
// Fits the optional colours of the first table and the optional roles of the second.
constexpr auto none = std::nullopt;
constexpr QRgb black = 0x000000;
// Shows as a 2-pixel edge around the input: the frame is 409 x 29, the panel inside it 405 x 25 at
// 2, 2.
constexpr QRgb inputBlue = 0xa5a5fc;
// Shared by the chat panels and the fields in them, so the 4-pixel margin around the text looks
// like part of the field.
constexpr QRgb chatGrey = 0x3c3c3c;
constexpr QRgb silver = 0xc0c0c0;
// The player areas are 140 high and start 142 apart, which leaves 2-pixel strips of the table
// between them.
constexpr QRgb medGrey = 0xa0a0a4;
// Both boards have it and overlap; MAP2 comes later in the rows and so covers the middle of MAP1.
constexpr QRgb white = 0xffffff;

// clang-format off
constexpr ComponentRow rows[] = {
//   name              field                          kind       parent            left  top width height tab stop   background bevel         border          caption        text
    {"ChatPanel",      field<&TGame::ChatPanel>,      K::Panel,  "Game",              4, 432, 417, 141,   0, false,  black,     Bevel::None,    Border::None,   u"",           none},
    {"ChatInputFrame", field<&TGame::ChatInputFrame>, K::Panel,  "ChatPanel",         2, 110, 409,  29,   1, false,  inputBlue, Bevel::None,    Border::None,   u"",           none},
    {"ChatInputPanel", field<&TGame::ChatInputPanel>, K::Panel,  "ChatInputFrame",    2,   2, 405,  25,   0, false,  chatGrey,  Bevel::None,    Border::None,   u"",           none},
    {"ChatInput",      field<&TGame::ChatInput>,      K::Edit,   "ChatInputPanel",    4,   5, 397,  16,   0, true,   chatGrey,  Bevel::None,    Border::None,   u"",           silver},
    {"ChatLogPanel",   field<&TGame::ChatLogPanel>,   K::Panel,  "ChatPanel",         2,   8, 409, 101,   0, false,  chatGrey,  Bevel::None,    Border::None,   u"",           none},
    {"ChatLog",        field<&TGame::ChatLog>,        K::ChatLog,"ChatLogPanel",      4,   4, 397,  93,   0, false,  chatGrey,  Bevel::None,    Border::None,   u"",           silver},
    {"ServerBtn",      field<&TGame::ServerBtn>,      K::Button, "Game",              8,   8,  75,  25,   1, true,   none,      Bevel::None,    Border::None,   u"Server",     none},
    {"ClientBtn",      field<&TGame::ClientBtn>,      K::Button, "Game",              8,  36,  75,  25,   2, true,   none,      Bevel::None,    Border::None,   u"Client",     none},
    {"Player1",        field<&TGame::Player1>,        K::Panel,  "Game",            530,   4, 260, 140,   3, false,  medGrey,   Bevel::None,    Border::None,   u"",           none},
    {"Player2",        field<&TGame::Player2>,        K::Panel,  "Game",            530, 146, 260, 140,   4, false,  medGrey,   Bevel::None,    Border::None,   u"",           none},
    {"Player3",        field<&TGame::Player3>,        K::Panel,  "Game",            530, 288, 260, 140,   5, false,  medGrey,   Bevel::None,    Border::None,   u"",           none},
    {"Player4",        field<&TGame::Player4>,        K::Panel,  "Game",            530, 430, 260, 140,   6, false,  medGrey,   Bevel::None,    Border::None,   u"",           none},
    {"MAP1",           field<&TGame::MAP1>,           K::Panel,  "Game",             69,  98, 394, 240,   7, false,  white,     Bevel::None,    Border::Single, u"",           none},
    {"MAP2",           field<&TGame::MAP2>,           K::Panel,  "Game",            126,   8, 280, 420,   8, false,  white,     Bevel::None,    Border::Single, u"",           none},
    {"Panel1",         field<&TGame::Panel1>,         K::Panel,  "Game",            424, 440, 100, 130,   9, false,  none,      Bevel::Lowered, Border::None,   u"サイコロとか", none},
};
// clang-format on

// The frames around the chat log and input only draw: fillers (Client), nameless like a
// layout's. The dice area stays a label: its name starts with the caption shown, as assistive
// technology expects of a name, and says what it is.
// clang-format off
const AccessibleRow accessibleRows[] = {
//   name              role                     accessible name
    {"Game",           QAccessible::Window,     u""},
    {"Table",          QAccessible::Pane,       u"Game table"},
    {"ChatPanel",      QAccessible::Pane,       u"Chat"},
    {"ChatInputFrame", QAccessible::Client,     u""},
    {"ChatInputPanel", QAccessible::Client,     u""},
    {"ChatInput",      none,                    u"Chat input"},
    {"ChatLogPanel",   QAccessible::Client,     u""},
    {"ChatLog",        none,                    u"Chat log"},
    {"ServerBtn",      none,                    u""},
    {"ClientBtn",      none,                    u""},
    {"Player1",        QAccessible::Pane,       u"Player 1 area"},
    {"Player2",        QAccessible::Pane,       u"Player 2 area"},
    {"Player3",        QAccessible::Pane,       u"Player 3 area"},
    {"Player4",        QAccessible::Pane,       u"Player 4 area"},
    {"MAP1",           QAccessible::Pane,       u"Board area 1"},
    {"MAP2",           QAccessible::Pane,       u"Board area 2"},
    {"Panel1",         none,                    u"%1, dice area"},
};
// clang-format on

} // namespace

// The view stays valid for the whole run, since the array is static; the builder relies on this
// when it keeps pointers to rows.
std::span<const ComponentRow> gameLayout()
{
    return rows;
}

// Each name here must be a component's, "Game" or "Table", or the builder's lookup finds no
// widget.
std::span<const AccessibleRow> accessibleLayout()
{
    return accessibleRows;
}
