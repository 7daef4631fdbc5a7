#include "chatinputedit.h"

#include "accessiblelineedit.h"

#include <QKeyEvent>

#include <limits>

ChatInputEdit::ChatInputEdit(QWidget *parent) : QLineEdit(parent)
{
    installAccessibleLineEdits();
    setFrame(false);
    // No limit of its own: a long pasted text is sent whole.
    setMaxLength(std::numeric_limits<int>::max());
}

void ChatInputEdit::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    m_autoRepeating = event->isAutoRepeat();
    emit keyDown(enter ? enterKeyCode : event->key(), event->modifiers());
    m_autoRepeating = false;
    QLineEdit::keyPressEvent(event);
}

void ChatInputEdit::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    // The focus walk and the first focus at start select the whole text, so typing replaces
    // it; coming back from another window, a dialog or a popup leaves the draft as it was.
    const bool walk =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    if (walk || (!m_focusedBefore && event->reason() != Qt::MouseFocusReason))
        selectAll();
    m_focusedBefore = true;
}
