#pragma once

#include "gamelayout.h"

#include <QHash>
#include <QString>

class QWidget;

// Builds the components of the layout inside table, the window's client area, and sets the
// tab chain from the rows' tab orders. Returns the components by name.
QHash<QString, QWidget *> buildLayout(QWidget *table, std::span<const ComponentRow> rows);

// Gives the components, the window and its table ("Game" and "Table" in components) the names,
// roles and descriptions of accessibleLayout().
void describeForAssistiveTechnology(const QHash<QString, QWidget *> &components);

// The walk of the focus: depth first, siblings by ascending tab order.
QList<QWidget *> tabWalk(QWidget *table, std::span<const ComponentRow> rows,
                         const QHash<QString, QWidget *> &components);
