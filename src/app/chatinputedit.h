#pragma once

#include <QLineEdit>

// The chat input: a borderless line edit that reports every key-down, auto-repeats included,
// with Return and the keypad's Enter as key code 13, before the key takes its ordinary course.
class ChatInputEdit : public QLineEdit
{
    Q_OBJECT

public:
    static constexpr int enterKeyCode = 13;

    explicit ChatInputEdit(QWidget *parent = nullptr);

    // While keyDown is told: the key is held down and repeats.
    bool autoRepeating() const { return m_autoRepeating; }

signals:
    void keyDown(int key, Qt::KeyboardModifiers shift);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    bool m_focusedBefore = false;
    bool m_autoRepeating = false;
};
