#include "layoutbuilder.h"

#include "chatinputedit.h"
#include "chatlogedit.h"

#include <QAccessibleWidget>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QPushButton>

#include <algorithm>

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

} // namespace

QHash<QString, QWidget *> buildLayout(QWidget *table, std::span<const ComponentRow> rows)
{
    QHash<QString, QWidget *> components;
    for (const ComponentRow &row : rows) {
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
        components.insert(widget->objectName(), widget);
    }
    QWidget *previous = nullptr;
    for (QWidget *widget : tabWalk(table, rows, components)) {
        if (widget->focusPolicy() & Qt::TabFocus) {
            if (previous)
                QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
    }
    return components;
}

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
        if (*row.accessibleName)
            widget->setAccessibleName(QString::fromLatin1(row.accessibleName));
        if (*row.description)
            widget->setAccessibleDescription(QString::fromUtf16(row.description));
    }
}

QList<QWidget *> tabWalk(QWidget *table, std::span<const ComponentRow> rows,
                         const QHash<QString, QWidget *> &components)
{
    QList<QWidget *> walk;
    std::function<void(QWidget *)> visit = [&](QWidget *parent) {
        std::vector<const ComponentRow *> children;
        for (const ComponentRow &row : rows) {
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
