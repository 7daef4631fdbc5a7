#pragma once

#include <QAccessible>
#include <QRgb>

#include <optional>
#include <span>

class QWidget;
class TGame;

// The game table's fixed layout, one row per component, in creation order: a parent comes
// before its children, and a later sibling lies above an earlier one.
enum class ComponentKind { Panel, Button, Edit, ChatLog };
enum class Bevel { None, Lowered };
enum class Border { None, Single };

struct ComponentRow
{
    const char *name;
    void (*keep)(TGame &game, QWidget *component); // into the window's field of that name
    ComponentKind kind;
    const char *parent; // "Game" for the window itself
    int left, top, width, height;
    int tabOrder;
    bool tabStop;
    std::optional<QRgb> background; // none: the desktop's button face
    Bevel bevel;
    Border border;
    const char16_t *caption;
    std::optional<QRgb> textColour; // none: the window font's colour
};

std::span<const ComponentRow> gameLayout();

// What assistive technology tells of each component: a role, where Qt's own for the widget
// would mislead (a plain frame reads as a window's border), and a name.
struct AccessibleRow
{
    const char *name; // a component, or "Game" for the window and "Table" for its client area
    std::optional<QAccessible::Role> role; // none: the widget's own
    // Empty: the widget's own (a caption, a title); %1 stands for the component's caption.
    const char16_t *accessibleName;
};

std::span<const AccessibleRow> accessibleLayout();

inline constexpr int windowLeft = 208;
inline constexpr int windowTop = 107;
inline constexpr int windowWidth = 800;
inline constexpr int windowHeight = 600;
// The right and bottom edges of the outermost components; a smaller client area scrolls.
inline constexpr int tableWidth = 790;
inline constexpr int tableHeight = 573;
inline constexpr QRgb windowBackground = 0x000000;
inline constexpr char windowFontFamily[] = "ＭＳ ゴシック";
inline constexpr int windowFontPixels = 12;
