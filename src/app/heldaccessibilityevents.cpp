/*
 * Filters accessibility events through one global handler, installed by the first scope and
 * removed by the last, which drops events from held widgets and passes on the rest.
 */
#include "heldaccessibilityevents.h"

#include <QAccessible>
#include <QList>
#include <QWidget>

namespace {

// Innermost last; the handler is installed while any is held.
QList<const QWidget *> heldWidgets;
QAccessible::UpdateHandler previousHandler = nullptr;

bool isHeld(const QObject *object)
{
    // Walks up the parents, so a child of a held widget counts as held too.
    for (; object; object = object->parent()) {
        if (object->isWidgetType() && heldWidgets.contains(static_cast<const QWidget *>(object)))
            return true;
    }
    return false;
}

void holdOrTell(QAccessibleEvent *event)
{
    if (isHeld(event->object()))
        return;
    if (previousHandler) {
        previousHandler(event);
        return;
    }
    // Told to the platform as if no handler were installed.
    QAccessible::installUpdateHandler(nullptr);
    // With holdOrTell still installed, this call would come straight back here without end.
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(holdOrTell);
}

} // namespace

HeldAccessibilityEvents::HeldAccessibilityEvents(QWidget *widget)
{
    if (heldWidgets.isEmpty())
        previousHandler = QAccessible::installUpdateHandler(holdOrTell);
    heldWidgets.append(widget);
}

HeldAccessibilityEvents::~HeldAccessibilityEvents()
{
    // Removes the newest entry, so scopes must end in reverse order.
    heldWidgets.removeLast();
    if (heldWidgets.isEmpty()) {
        QAccessible::installUpdateHandler(previousHandler);
        previousHandler = nullptr;
    }
}
