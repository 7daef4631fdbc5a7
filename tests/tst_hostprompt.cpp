/*
 * Opens the address prompt through InputBox and checks, for several ways of answering it, what its
 * field held and what the call returned. InputBox blocks until the prompt closes, so runPrompt
 * first queues a callback on a ModalAnswerer; a test's keys, clicks and checks run in that
 * callback, inside the prompt's own loop, and the answer is compared afterwards. Hosts set on or
 * removed from the RelayHostList that was passed in show up in the open prompt. The two
 * data-driven tests spell their steps out as text in an action column, matched word for word by
 * the test bodies. The last test reaches the prompt through the game window's button instead.
 */
#include "clientsocket.h"
#include "dialogs.h"
#include "fixture.h"
#include "game.h"
#include "relayhostlist.h"
#include "widgetfixture.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

// The "IP Address" prompt with the relay hosts found listed under its field. Rows are fed into
// the list directly: no responder runs here, and the suite's system bus is a path where none
// listens.
class TestHostPrompt : public QObject
{
    Q_OBJECT

private slots:
    void answerFromTheList_data();
    void answerFromTheList();
    void foundHostIsTheDefaultUntilTheFieldIsTypedInto_data();
    void foundHostIsTheDefaultUntilTheFieldIsTypedInto();
    void fieldIsNamedByItsLabelAndReadsWhole();
    void listComesAndGoesWhileOpen();
    void tabBackLeavesTheField();
    void withoutBusThePromptIsThePlainOne();
};

namespace {

// Given to InputBox as its default, so it is what a cancelled or escaped prompt returns, even when
// the field shows a found host by then.
const QString defaultHost = QStringLiteral("127.0.0.1");

// Borrowed pointers into the open prompt. runPrompt builds one as a temporary for each call of
// act, so it must not be kept once act has returned.
struct Prompt
{
    QDialog *dialog;
    QLineEdit *field;
    QListView *list;
    // Compares the whole label, so the text asked for must be exactly the one on the button.
    // Callers click the result directly, without a check for null.
    QPushButton *button(const QString &text) const
    {
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            if (button->text() == text)
                return button;
        }
        return nullptr;
    }
};

// Opens the prompt over hosts and hands it, active, to act from inside its own loop; returns
// what the prompt returned.
QString runPrompt(QAbstractItemModel *hosts, std::function<void(const Prompt &)> act)
{
    // Has to be set up before InputBox is called: nothing after that call runs until the prompt is
    // closed.
    ModalAnswerer answerer;
    answerer.then([act](QWidget *modal) {
        // Keys go to the active window only, and the offscreen list takes no current row
        // before.
        QVERIFY(QTest::qWaitForWindowActive(modal));
        // A QVERIFY or QCOMPARE that fails inside act returns from act alone, so control still
        // comes back here and goes on to the check below.
        act({static_cast<QDialog *>(modal), modal->findChild<QLineEdit *>(),
             modal->findChild<QListView *>(QStringLiteral("RelayHosts"))});
        // A check that failed leaves the prompt open: close it.
        if (modal->isVisible())
            static_cast<QDialog *>(modal)->reject();
    });
    // A null hosts is allowed: the last test passes one to measure the prompt without any host
    // list.
    return InputBox(QStringLiteral("IP Address"), QStringLiteral("IP Address"), defaultHost, hosts);
}

// The point is in the viewport's coordinates, so clicks at it must be sent to list->viewport(),
// not to the list itself.
QPoint rowCentre(QListView *list, int row)
{
    return list->visualRect(list->model()->index(row, 0)).center();
}

// Leaves alpha in row 0 and beta in row 1; the action texts count the same rows as 1 and 2. The
// first argument is the key by which removeHost finds a host again.
void fillTwoHosts(RelayHostList &hosts)
{
    hosts.setHost(QStringLiteral("a"), QStringLiteral("alpha"), QStringLiteral("192.168.1.37"));
    hosts.setHost(QStringLiteral("b"), QStringLiteral("beta"), QStringLiteral("192.168.1.40"));
}

} // namespace

void TestHostPrompt::answerFromTheList_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("fieldAfter");
    QTest::addColumn<QString>("returned");
    QTest::newRow("row clicked, then OK") << "click row 2, OK"
                                          << "192.168.1.40"
                                          << "192.168.1.40";
    QTest::newRow("row clicked, then cancel") << "click row 2, cancel"
                                              << "192.168.1.40" << defaultHost;
    QTest::newRow("Tab, then Enter on the first row") << "Tab, Enter"
                                                      << "192.168.1.37"
                                                      << "192.168.1.37";
    // Row 0 is already current when Tab reaches the list, so one Down lands on row 1,
    // 192.168.1.40.
    QTest::newRow("Tab, Down, then Enter") << "Tab, Down, Enter"
                                           << "192.168.1.40"
                                           << "192.168.1.40";
    QTest::newRow("double-click") << "double-click row 2"
                                  << "192.168.1.40"
                                  << "192.168.1.40";
    QTest::newRow("Enter in the untouched field joins the first host found") << "Enter"
                                                                             << "192.168.1.37"
                                                                             << "192.168.1.37";
    QTest::newRow("a row clicked, then an address typed") << "click row 1, type, OK"
                                                          << "10.0.0.9"
                                                          << "10.0.0.9";
}

void TestHostPrompt::answerFromTheList()
{
    QFETCH(QString, action);
    QFETCH(QString, fieldAfter);
    QFETCH(QString, returned);
    RelayHostList hosts;
    fillTwoHosts(hosts);
    // Lives outside the callback so that the field's text outlasts the prompt and can be compared
    // after InputBox has returned.
    QString fieldSeen;
    const QString answer = runPrompt(&hosts, [&](const Prompt &prompt) {
        QVERIFY(prompt.list);
        QVERIFY(prompt.list->isVisible());
        QCOMPARE(prompt.list->model()->rowCount(), 2);
        QCOMPARE(prompt.list->model()->index(0, 0).data(Qt::AccessibleTextRole).toString(),
                 QStringLiteral("alpha (192.168.1.37)"));
        QCOMPARE(prompt.field->selectedText(), QStringLiteral("192.168.1.37"));
        QVERIFY(prompt.field->hasFocus());
        // The prompt's text is read before each step that may close it.
        const auto seeField = [&] { fieldSeen = prompt.field->text(); };
        QWidget *rows = prompt.list->viewport();
        if (action == "click row 2, OK" || action == "click row 2, cancel") {
            QTest::mouseClick(rows, Qt::LeftButton, {}, rowCentre(prompt.list, 1));
            seeField();
            prompt.button(action.endsWith("OK") ? "OK" : "キャンセル")->click();
        } else if (action == "Tab, Enter" || action == "Tab, Down, Enter") {
            QTest::keyClick(prompt.field, Qt::Key_Tab);
            QVERIFY(prompt.list->hasFocus());
            if (action.contains("Down"))
                QTest::keyClick(prompt.list, Qt::Key_Down);
            // Enter on the list closes the prompt without the OK button. The field can still be
            // read afterwards, as InputBox has not returned while this callback runs.
            QTest::keyClick(prompt.list, Qt::Key_Return);
            seeField();
        } else if (action == "double-click row 2") {
            // A double-click is a click, then a second press that comes as a double-click.
            QTest::mouseClick(rows, Qt::LeftButton, {}, rowCentre(prompt.list, 1));
            QTest::mouseDClick(rows, Qt::LeftButton, {}, rowCentre(prompt.list, 1));
            seeField();
        } else if (action == "Enter") {
            seeField();
            QTest::keyClick(prompt.field, Qt::Key_Return);
        } else if (action == "click row 1, type, OK") {
            QTest::mouseClick(rows, Qt::LeftButton, {}, rowCentre(prompt.list, 0));
            QCOMPARE(prompt.field->text(), QStringLiteral("192.168.1.37"));
            prompt.field->setFocus();
            prompt.field->selectAll();
            QTest::keyClicks(prompt.field, QStringLiteral("10.0.0.9"));
            seeField();
            prompt.button("OK")->click();
        }
        // Each action must have closed the prompt by itself. An action text that matches no branch
        // above also ends here, with the prompt still open, and fails.
        QVERIFY(!prompt.dialog->isVisible());
    });
    QCOMPARE(fieldSeen, fieldAfter);
    QCOMPARE(answer, returned);
}

// Each action is a list of steps separated by a comma and a space, taken in order with no host
// known at first. A step name the test body doesn't know is passed over in silence, so new rows
// must use the existing names.
void TestHostPrompt::foundHostIsTheDefaultUntilTheFieldIsTypedInto_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("fieldAfter");
    QTest::addColumn<QString>("returned");
    QTest::newRow("a host found while open, then Enter") << "found, Enter"
                                                         << "192.168.1.37"
                                                         << "192.168.1.37";
    QTest::newRow("a host found, then typing replaces it") << "found, type, Enter"
                                                           << "10.0.0.9"
                                                           << "10.0.0.9";
    QTest::newRow("typed into before a host is found") << "type, found, Enter"
                                                       << "10.0.0.9"
                                                       << "10.0.0.9";
    QTest::newRow("a second host found keeps the first") << "found, found second, Enter"
                                                         << "192.168.1.37"
                                                         << "192.168.1.37";
    QTest::newRow("the host found goes again")
        << "found, gone, Enter" << defaultHost << defaultHost;
    QTest::newRow("the host found goes, another stays") << "found two, first gone, Enter"
                                                        << "192.168.1.40"
                                                        << "192.168.1.40";
    QTest::newRow("Escape still answers with the default") << "found, Escape"
                                                           << "192.168.1.37" << defaultHost;
}

void TestHostPrompt::foundHostIsTheDefaultUntilTheFieldIsTypedInto()
{
    QFETCH(QString, action);
    QFETCH(QString, fieldAfter);
    QFETCH(QString, returned);
    RelayHostList hosts;
    QString fieldSeen;
    const QString answer = runPrompt(&hosts, [&](const Prompt &prompt) {
        // The "type" step relies on this selection, or on that of a found host: it selects nothing
        // itself, yet expects its text to replace the field's.
        QCOMPARE(prompt.field->selectedText(), defaultHost);
        const QStringList steps = action.split(QStringLiteral(", "));
        for (const QString &step : steps) {
            if (step == "found" || step == "found two") {
                hosts.setHost(u"a"_qs, u"alpha"_qs, u"192.168.1.37"_qs);
                // Unless typed into, the field takes the row, and the row is current, as Enter
                // on the list would join it.
                QCOMPARE(prompt.list->currentIndex().row(), action.startsWith("type") ? -1 : 0);
            }
            // "found two" passes through both this condition and the one above, which is what puts
            // alpha in before beta.
            if (step == "found second" || step == "found two")
                hosts.setHost(u"b"_qs, u"beta"_qs, u"192.168.1.40"_qs);
            if (step == "gone" || step == "first gone")
                hosts.removeHost(u"a"_qs);
            if (step == "type")
                QTest::keyClicks(prompt.field, QStringLiteral("10.0.0.9"));
            if (step == "Enter" || step == "Escape") {
                // Read before the key, which closes the prompt. Enter or Escape therefore has to
                // be the last step of an action.
                fieldSeen = prompt.field->text();
                // Whatever the field holds is selected: typing would replace it.
                if (!action.contains("type"))
                    QCOMPARE(prompt.field->selectedText(), fieldSeen);
                QVERIFY(prompt.field->hasFocus());
                QTest::keyClick(prompt.field, step == "Enter" ? Qt::Key_Return : Qt::Key_Escape);
            }
        }
        QVERIFY(!prompt.dialog->isVisible());
    });
    QCOMPARE(fieldSeen, fieldAfter);
    QCOMPARE(answer, returned);
}

void TestHostPrompt::fieldIsNamedByItsLabelAndReadsWhole()
{
    RelayHostList hosts;
    fillTwoHosts(hosts);
    // The callback only looks and closes nothing, so runPrompt rejects the prompt; the answer is
    // of no interest here.
    runPrompt(&hosts, [&](const Prompt &prompt) {
        QAccessibleInterface *field = QAccessible::queryAccessibleInterface(prompt.field);
        QVERIFY(field);
        QCOMPARE(field->text(QAccessible::Name), QStringLiteral("IP Address"));
        // Its selected text reads whole, as one run of attributes.
        QAccessibleTextInterface *text = field->textInterface();
        QVERIFY(text);
        int start = -1;
        int end = -1;
        text->selection(0, &start, &end);
        QCOMPARE(text->text(start, end), QStringLiteral("192.168.1.37"));
        // Asks about the last selected character, offset 11, and overwrites both offsets with the
        // bounds of the attribute run around it. If the run were split, the text between them
        // would be shorter than the address.
        text->attributes(end - 1, &start, &end);
        QCOMPARE(text->text(start, end), QStringLiteral("192.168.1.37"));
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(prompt.list);
        QVERIFY(list);
        QCOMPARE(list->text(QAccessible::Name), QStringLiteral("Relay hosts found"));
    });
}

void TestHostPrompt::listComesAndGoesWhileOpen()
{
    RelayHostList hosts;
    const QString answer = runPrompt(&hosts, [&](const Prompt &prompt) {
        // Taken before any host is set, as the size the prompt must return to once the list is
        // empty again.
        const QSize plain = prompt.dialog->size();
        QVERIFY(!prompt.list->isVisible());
        hosts.setHost(QStringLiteral("a"), QStringLiteral("alpha"), QStringLiteral("192.168.1.37"));
        // The prompt may take further turns of the loop to show the list and grow, hence the
        // retrying checks.
        QTRY_VERIFY(prompt.list->isVisible());
        QTRY_VERIFY(prompt.dialog->height() > plain.height());
        hosts.setHost(QStringLiteral("b"), QStringLiteral("beta"), QStringLiteral("10.1.1.1"));
        QCOMPARE(prompt.list->model()->rowCount(), 2);
        // The list holds the focus when its last row goes: the field gets it back.
        QTest::keyClick(prompt.field, Qt::Key_Tab);
        QVERIFY(prompt.list->hasFocus());
        hosts.removeHost(QStringLiteral("a"));
        hosts.removeHost(QStringLiteral("b"));
        // Checked without retrying: the list must be hidden and the focus handed over by the time
        // removeHost returns. Only the dialog's size, below, may follow later.
        QVERIFY(!prompt.list->isVisible());
        QVERIFY(prompt.field->hasFocus());
        QTRY_COMPARE(prompt.dialog->size(), plain);
        QCOMPARE(prompt.field->text(), defaultHost);
        prompt.button("OK")->click();
    });
    QCOMPARE(answer, defaultHost);
}

void TestHostPrompt::tabBackLeavesTheField()
{
    RelayHostList hosts;
    fillTwoHosts(hosts);
    const QString answer = runPrompt(&hosts, [&](const Prompt &prompt) {
        prompt.field->selectAll();
        QTest::keyClicks(prompt.field, QStringLiteral("10.0.0.9"));
        QTest::keyClick(prompt.field, Qt::Key_Tab);
        QVERIFY(prompt.list->hasFocus());
        // Entering the list must not put its row's address over one that was typed.
        QCOMPARE(prompt.field->text(), QStringLiteral("10.0.0.9"));
        // Around through the buttons and back to the field.
        QStringList passed;
        // Each Tab goes to whichever widget holds the focus at that moment. The limit of 10 ends
        // the loop should the focus never come back to the field.
        do {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            passed.append(QApplication::focusWidget()->metaObject()->className());
        } while (!prompt.field->hasFocus() && passed.size() < 10);
        // The walk starts on the list, so it passes the two buttons and ends on the field. These
        // are exact class names: a subclass with its own meta-object would report a different one.
        QCOMPARE(passed, QStringList({"QPushButton", "QPushButton", "QLineEdit"}));
        QCOMPARE(prompt.field->text(), QStringLiteral("10.0.0.9"));
        // And back from the list with Shift+Tab.
        QTest::keyClick(prompt.field, Qt::Key_Tab);
        QVERIFY(prompt.list->hasFocus());
        QTest::keyClick(prompt.list, Qt::Key_Backtab);
        QVERIFY(prompt.field->hasFocus());
        QCOMPARE(prompt.field->text(), QStringLiteral("10.0.0.9"));
        QTest::keyClick(prompt.field, Qt::Key_Return);
    });
    QCOMPARE(answer, QStringLiteral("10.0.0.9"));
}

void TestHostPrompt::withoutBusThePromptIsThePlainOne()
{
    // A message handler is a plain function pointer and its lambda can capture nothing, so it
    // reaches the current list through this static. It must point to a live list for as long as
    // the handler is installed.
    static QStringList *messages = nullptr;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { messages->append(text); });
    // What the plain prompt prints (the offscreen platform says a few things of its own).
    QStringList plainPrinted;
    messages = &plainPrinted;
    QSize plainSize;
    // The callback leaves the prompt open after measuring it, and runPrompt rejects it.
    runPrompt(nullptr, [&](const Prompt &prompt) { plainSize = prompt.dialog->size(); });
    QStringList printed;
    // Messages from here on go to a second list, so that the game's run can be compared with the
    // plain prompt's.
    messages = &printed;
    {
        // The inner scope destroys the game before the handler is put back, so whatever its
        // destruction prints is compared too.
        TGame game;
        ReservedPort nobodyListens;
        game.VardisClient->Port = nobodyListens.port();
        ModalAnswerer answerer;
        QSize size;
        // Starts as true so that a callback that never ran fails the check below instead of
        // passing it.
        bool listShown = true;
        answerer.then([&](QWidget *modal) {
            size = modal->size();
            listShown = modal->findChild<QListView *>(QStringLiteral("RelayHosts"))->isVisible();
            static_cast<QDialog *>(modal)->reject();
        });
        // The bus is given up from the loop, at its next turn, before "Client" is pressed.
        QCoreApplication::processEvents();
        // Returns only after the queued callback has rejected the prompt, so what it recorded can
        // be checked straight away.
        game.ClientBtn->click();
        QVERIFY(!answerer.seen().isEmpty());
        QCOMPARE(answerer.seen().first().title, QStringLiteral("IP Address"));
        QCOMPARE(answerer.seen().first().fieldText, defaultHost);
        QVERIFY(!listShown);
        // The same size as with no model at all: a list without hosts must take up no room.
        QCOMPARE(size, plainSize);
        QCOMPARE(game.VardisClient->Host, defaultHost);
    }
    // Put back before the test ends, since messages points to a local list that is about to go.
    qInstallMessageHandler(previous);
    // Equal in content and order: going without the bus must not print a single line more than the
    // plain prompt does.
    QCOMPARE(printed, plainPrinted);
}

QTEST_MAIN(TestHostPrompt)
#include "tst_hostprompt.moc"
