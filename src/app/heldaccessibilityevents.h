#pragma once

class QWidget;

// While alive, the accessibility events that widget or any of its children raise are dropped,
// so that its owner can tell them in its own time; every other object's are told as usual.
// Meant for a short run of the widget's own changes, not for a turn of the loop; scopes nest.
class HeldAccessibilityEvents
{
public:
    explicit HeldAccessibilityEvents(QWidget *widget);
    ~HeldAccessibilityEvents();
    HeldAccessibilityEvents(const HeldAccessibilityEvents &) = delete;
    HeldAccessibilityEvents &operator=(const HeldAccessibilityEvents &) = delete;
};
