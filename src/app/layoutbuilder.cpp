#include "layoutbuilder.h"

#include "chatinputedit.h"
#include "chatlogedit.h"
#include "game.h"
#include "gamelayout.h"

#include <QAccessibleWidget>
#include <QFrame>
#include <QHash>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace {

constexpr char accessibleRoleProperty[] = "vardisAccessibleRole";

// Asked before Qt's own interfaces: a widget given a role of its own reports that role.
QAccessibleInterface *accessibleWithRole(const QString &, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    const QVariant role = object->property(accessibleRoleProperty);
    if (!role.isValid())
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Role(role.toInt()));
}

QWidget *createComponent(const ComponentRow &row, QWidget *parent)
{
    switch (row.kind) {
    case ComponentKind::Button:
        return new QPushButton(QString::fromUtf16(row.caption), parent);
    case ComponentKind::Edit:
        return new ChatInputEdit(parent);
    case ComponentKind::ChatLog:
        return new ChatLogEdit(parent);
    case ComponentKind::Panel:
        break;
    }
    if (*row.caption) {
        auto *panel = new QLabel(QString::fromUtf16(row.caption), parent);
        panel->setAlignment(Qt::AlignCenter);
        return panel;
    }
    return new QFrame(parent);
}

void applyLook(const ComponentRow &row, QWidget *widget)
{
    QPalette palette = widget->palette();
    const QColor background =
        row.background ? QColor(*row.background) : palette.color(QPalette::Button);
    if (row.kind == ComponentKind::Panel) {
        palette.setColor(QPalette::Window, background);
        widget->setAutoFillBackground(true);
        auto *frame = static_cast<QFrame *>(widget);
        if (row.border == Border::Single) {
            frame->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
        } else if (row.bevel == Bevel::Lowered) {
            frame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
            frame->setLineWidth(1);
        } else {
            frame->setFrameStyle(QFrame::NoFrame);
        }
    } else if (row.background) {
        palette.setColor(QPalette::Base, background);
    }
    if (row.textColour)
        palette.setColor(QPalette::Text, QColor(*row.textColour));
    if (row.kind == ComponentKind::ChatLog)
        ChatLogEdit::hideSelectionWhenInactive(palette);
    widget->setPalette(palette);
}

// The walk of the focus: depth first, siblings by ascending tab order.
QList<QWidget *> tabWalk(QWidget *table, const QHash<QString, QWidget *> &components)
{
    QList<QWidget *> walk;
    std::function<void(QWidget *)> visit = [&](QWidget *parent) {
        std::vector<const ComponentRow *> children;
        for (const ComponentRow &row : gameLayout()) {
            if (components.value(QString::fromLatin1(row.name))->parentWidget() == parent)
                children.push_back(&row);
        }
        std::stable_sort(
            children.begin(), children.end(),
            [](const ComponentRow *a, const ComponentRow *b) { return a->tabOrder < b->tabOrder; });
        for (const ComponentRow *row : children) {
            QWidget *widget = components.value(QString::fromLatin1(row->name));
            walk.append(widget);
            visit(widget);
        }
    };
    visit(table);
    return walk;
}

// The components of the walk that take the focus by Tab, in the walk's order.
QList<QWidget *> tabStops(QWidget *table, const QHash<QString, QWidget *> &components)
{
    QList<QWidget *> stops;
    for (QWidget *widget : tabWalk(table, components)) {
        if (widget->focusPolicy() & Qt::TabFocus)
            stops.append(widget);
    }
    return stops;
}

// Gives the components, the window and its table ("Game" and "Table" in components) the names,
// and roles of accessibleLayout().
void describeForAssistiveTechnology(const QHash<QString, QWidget *> &components)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessibleWithRole);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    for (const AccessibleRow &row : accessibleLayout()) {
        QWidget *widget = components.value(QString::fromLatin1(row.name));
        Q_ASSERT(widget);
        // Set before anything asks for the widget's interface: Qt keeps the first one made.
        if (row.role)
            widget->setProperty(accessibleRoleProperty, int(*row.role));
        if (*row.accessibleName) {
            QString name = QString::fromUtf16(row.accessibleName);
            if (const auto *label = qobject_cast<const QLabel *>(widget))
                name = name.arg(label->text());
            widget->setAccessibleName(name);
        }
    }
}

// The window's own look: the window font and a black background.
void applyWindowLook(TGame &game)
{
    game.setObjectName(QStringLiteral("Game"));
    QFont font(QString::fromUtf8(windowFontFamily));
    font.setPixelSize(windowFontPixels);
    game.setFont(font);
    QPalette black = game.palette();
    black.setColor(QPalette::Window, QColor(windowBackground));
    game.setPalette(black);
    game.setAutoFillBackground(true);
}

// Creates the components inside table, keeps each in its field of the window and chains them
// in tab order. Returns them by name.
QHash<QString, QWidget *> buildComponents(TGame &game, QWidget *table)
{
    QHash<QString, QWidget *> components;
    for (const ComponentRow &row : gameLayout()) {
        const QString parentName = QString::fromLatin1(row.parent);
        QWidget *parent =
            parentName == QLatin1String("Game") ? table : components.value(parentName);
        Q_ASSERT(parent);
        QWidget *widget = createComponent(row, parent);
        widget->setObjectName(QString::fromLatin1(row.name));
        widget->setGeometry(row.left, row.top, row.width, row.height);
        applyLook(row, widget);
        if (!row.tabStop)
            widget->setFocusPolicy(row.kind == ComponentKind::ChatLog ? Qt::ClickFocus
                                                                      : Qt::NoFocus);
        row.keep(game, widget);
        components.insert(widget->objectName(), widget);
    }
    const QList<QWidget *> stops = tabStops(table, components);
    for (qsizetype i = 1; i < stops.size(); ++i)
        QWidget::setTabOrder(stops.at(i - 1), stops.at(i));
    return components;
}

} // namespace

void buildGameWindow(TGame &game)
{
    applyWindowLook(game);
    const QPalette black = game.palette();
    // The client area is a fixed table; a smaller window scrolls it rather than moving it.
    auto *scrollArea = new QScrollArea(&game);
    scrollArea->setFrameStyle(QFrame::NoFrame);
    scrollArea->setFocusPolicy(Qt::NoFocus);
    scrollArea->setPalette(black);
    auto *table = new QWidget;
    table->setObjectName(QStringLiteral("Table"));
    table->setFixedSize(tableWidth, tableHeight);
    table->setPalette(black);
    table->setAutoFillBackground(true);
    QHash<QString, QWidget *> components = buildComponents(game, table);
    components.insert(game.objectName(), &game);
    components.insert(table->objectName(), table);
    describeForAssistiveTechnology(components);
    scrollArea->setWidget(table);
    scrollArea->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto *layout = new QVBoxLayout(&game);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scrollArea);

    // The first tab stop takes the focus when the window is first activated.
    const QList<QWidget *> stops = tabStops(table, components);
    if (!stops.isEmpty())
        stops.first()->setFocus();
}
