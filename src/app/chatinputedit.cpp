#include "chatinputedit.h"

#include <QKeyEvent>

#include <limits>

ChatInputEdit::ChatInputEdit(QWidget *parent) : QLineEdit(parent)
{
    setFrame(false);
    // No limit of its own: a long pasted text is sent whole.
    setMaxLength(std::numeric_limits<int>::max());
}

void ChatInputEdit::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    emit keyDown(enter ? enterKeyCode : event->key(), event->modifiers());
    QLineEdit::keyPressEvent(event);
}

void ChatInputEdit::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    // Any focus but a click selects the whole text, so typing replaces it.
    if (event->reason() != Qt::MouseFocusReason)
        selectAll();
}
