#include "dialogs.h"

#include "accessiblelineedit.h"
#include "errormessagebox.h"
#include "heldaccessibilityevents.h"
#include "relayhostlist.h"
#include "windowtexts.h"

#include <QAccessible>
#include <QDialog>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>

namespace {

constexpr int hostFieldMaxLength = 255;
// The list's height, in rows: a LAN rarely has more relay hosts than that at once.
constexpr int shownHostRows = 4;

// Enter on a row joins it; with no row current, Enter is the dialog's, as in the field.
class EnterOnRow : public QObject
{
public:
    EnterOnRow(QListView *list, std::function<void(const QModelIndex &)> join)
        : QObject(list), m_list(list), m_join(std::move(join))
    {
        list->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_list || event->type() != QEvent::KeyPress)
            return false;
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key != Qt::Key_Return && key != Qt::Key_Enter) || !m_list->currentIndex().isValid())
            return false;
        m_join(m_list->currentIndex());
        return true;
    }

private:
    QListView *m_list;
    std::function<void(const QModelIndex &)> m_join;
};

// Focus on the list tells its current row, as each move does: the list's own focus tells only
// its name and size, after which a screen reader would say nothing of the row the focus is on.
class TellRowOnFocus : public QObject
{
public:
    explicit TellRowOnFocus(QListView *list) : QObject(list), m_list(list)
    {
        list->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_list && event->type() == QEvent::FocusIn)
            QMetaObject::invokeMethod(this, &TellRowOnFocus::tellRow, Qt::QueuedConnection);
        return false;
    }

private:
    // After the list's own focus event, which Qt tells once the focus has moved.
    void tellRow()
    {
        if (!m_list->hasFocus() || !m_list->currentIndex().isValid())
            return;
        QAccessibleEvent focus(m_list, QAccessible::Focus);
        focus.setChild(m_list->currentIndex().row());
        QAccessible::updateAccessibility(&focus);
    }

    QListView *m_list;
};

// Set while the model takes rows away: the view then moves its selection by itself, and only a
// row the user selects fills the field.
using RemovingRows = std::shared_ptr<bool>;

QListView *newHostList(QDialog &dialog, QAbstractItemModel &hosts, const RemovingRows &removing)
{
    auto *list = new QListView(&dialog);
    list->setObjectName(QStringLiteral("RelayHosts"));
    list->setAccessibleName(UserText::relayHostsName.toString());
    // Connected before the view, so that the flag is set before the view moves the selection.
    QObject::connect(&hosts, &QAbstractItemModel::rowsAboutToBeRemoved, list,
                     [removing] { *removing = true; });
    QObject::connect(&hosts, &QAbstractItemModel::modelAboutToBeReset, list,
                     [removing] { *removing = true; });
    list->setModel(&hosts);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setUniformItemSizes(true);
    // A row too wide loses the start of its name, never its address.
    list->setTextElideMode(Qt::ElideLeft);
    list->setFixedHeight(list->fontMetrics().lineSpacing() * shownHostRows +
                         2 * list->frameWidth() + 4);
    return list;
}

// Selecting a row puts its address into the field; Enter or a double-click joins it.
void joinOnRow(QDialog &dialog, QLineEdit &field, QListView *list, const RemovingRows &removing)
{
    const auto address = [](const QModelIndex &index) {
        return index.data(RelayHostList::AddressRole).toString();
    };
    QObject::connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, list,
                     [list, &field, address, removing] {
                         const QModelIndexList selected = list->selectionModel()->selectedRows();
                         if (!selected.isEmpty() && !*removing)
                             field.setText(address(selected.constFirst()));
                     });
    const auto join = [&dialog, &field, address](const QModelIndex &index) {
        field.setText(address(index));
        dialog.accept();
    };
    new EnterOnRow(list, join);
    new TellRowOnFocus(list);
    QObject::connect(list, &QListView::doubleClicked, list, join);
}

// Shown while the model has rows; once it has none the prompt is the plain one again.
void showWhileFilled(QDialog &dialog, QLineEdit &field, QListView *list, QAbstractItemModel &hosts,
                     const RemovingRows &removing)
{
    const auto showWhenFilled = [&dialog, &field, list, &hosts, removing] {
        *removing = false;
        const bool filled = hosts.rowCount() > 0;
        if (filled == list->isVisibleTo(&dialog))
            return;
        if (!filled && list->hasFocus())
            field.setFocus();
        list->setVisible(filled);
        if (!filled)
            dialog.adjustSize();
    };
    QObject::connect(&hosts, &QAbstractItemModel::rowsInserted, list, showWhenFilled);
    QObject::connect(&hosts, &QAbstractItemModel::rowsRemoved, list, showWhenFilled);
    QObject::connect(&hosts, &QAbstractItemModel::modelReset, list, showWhenFilled);
    list->setVisible(hosts.rowCount() > 0);
}

// Until the player types into the field, it holds the address of the list's current row, the
// first one found unless the player picked another, selected so that typing replaces it; with
// no row it holds the default again. Enter then joins the host found, not the player's own
// machine.
void defaultToFoundHost(QLineEdit &field, QListView *list, QAbstractItemModel &hosts,
                        const QString &defaultValue)
{
    const auto typedInto = std::make_shared<bool>(false);
    QObject::connect(&field, &QLineEdit::textEdited, list, [typedInto] { *typedInto = true; });
    const auto follow = [&field, list, &hosts, defaultValue, typedInto] {
        if (*typedInto)
            return;
        if (hosts.rowCount() == 0) {
            field.setText(defaultValue);
        } else {
            if (!list->currentIndex().isValid()) {
                // The list has no focus: the view would tell the row as focused all the same.
                const HeldAccessibilityEvents held(list);
                list->setCurrentIndex(hosts.index(0, 0));
            }
            field.setText(list->currentIndex().data(RelayHostList::AddressRole).toString());
        }
        field.selectAll();
    };
    QObject::connect(&hosts, &QAbstractItemModel::rowsInserted, list, follow);
    QObject::connect(&hosts, &QAbstractItemModel::rowsRemoved, list, follow);
    QObject::connect(&hosts, &QAbstractItemModel::modelReset, list, follow);
    if (hosts.rowCount() > 0)
        follow();
}

// The hosts found, under the field; hidden while there is none, so that the prompt is then
// the plain one.
void addHostList(QDialog &dialog, QVBoxLayout &layout, QLineEdit &field, QAbstractItemModel &hosts,
                 const QString &defaultValue)
{
    const auto removing = std::make_shared<bool>(false);
    QListView *list = newHostList(dialog, hosts, removing);
    layout.addWidget(list);
    joinOnRow(dialog, field, list, removing);
    showWhileFilled(dialog, field, list, hosts, removing);
    defaultToFoundHost(field, list, hosts, defaultValue);
}

} // namespace

namespace {

// The prompt's parts; returns its field.
QLineEdit *buildPrompt(QDialog &dialog, const QString &caption, const QString &prompt,
                       const QString &defaultValue, QAbstractItemModel *hosts)
{
    dialog.setWindowTitle(caption);
    dialog.setObjectName(QStringLiteral("InputBox"));
    auto *layout = new QVBoxLayout(&dialog);
    auto *label = new QLabel(prompt, &dialog);
    layout->addWidget(label);
    auto *field = new QLineEdit(defaultValue, &dialog);
    // The label names the field for assistive technology too.
    label->setBuddy(field);
    field->setMaxLength(hostFieldMaxLength);
    field->selectAll();
    layout->addWidget(field);
    if (hosts)
        addHostList(dialog, *layout, *field, *hosts, defaultValue);
    auto *buttons = new QDialogButtonBox(&dialog);
    QPushButton *ok =
        buttons->addButton(UserText::okButton.toString(), QDialogButtonBox::AcceptRole);
    buttons->addButton(UserText::cancelButton.toString(), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    field->setFocus();
    return field;
}

} // namespace

QString InputBox(const QString &caption, const QString &prompt, const QString &defaultValue,
                 QAbstractItemModel *hosts)
{
    installAccessibleLineEdits();
    QDialog dialog;
    QLineEdit *field = nullptr;
    {
        // What the parts tell while the prompt is built is of a window nobody sees yet, and a
        // screen reader would speak it before the window: it reads them as the window shows.
        const HeldAccessibilityEvents held(&dialog);
        field = buildPrompt(dialog, caption, prompt, defaultValue, hosts);
    }
    if (dialog.exec() == QDialog::Accepted)
        return field->text();
    return defaultValue;
}

void showErrorDialog(const QString &text)
{
    execErrorMessageBox(QStringLiteral("ErrorDialog"), UserText::errorDialogTitle.toString(), text);
}
