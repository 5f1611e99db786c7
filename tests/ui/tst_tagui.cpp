/*
 * Drives the tag chips, the picker dialog and the manager dialog while a local fake server answers
 * the tag requests. The slots share one server, one API client and one list of tag IDs, and QtTest
 * runs them in declaration order, so they depend on each other: the server holds three tags, four
 * after the picker creates one, three after the delete, four after the Return key test. The
 * dialogs block their caller, so a test registers an OnDialog handler first and then makes the
 * call. After each slot, cleanup fails on message boxes that nobody took from the seen list.
 */
#include "DevicesRig.h"
#include "FriendTestUtil.h"

#include "ui/dialogs/TagUi.h"
#include "ui/kit/AppMessage.h"
#include "ui/kit/FlowLayout.h"
#include "ui/kit/Theme.h"

#include <QButtonGroup>
#include <QKeySequence>
#include <QLineEdit>
#include <QPointer>

using namespace FriendTest;

// The tag toolkit against the stateful fake server: which records become chips, the
// picker's checks across reloads and its result, the manager's create and delete, names
// with "&", and chips that a reload replaces while their own question box is open.
class TagUiTest : public QObject
{
    Q_OBJECT

    fake::FakeServer server;
    // Holds a pointer to the server, so it is declared after it: members are destroyed in reverse
    // order, which ends the boxes, the client and this state before the server goes.
    std::unique_ptr<fake::DemoState> demo;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<BoxAnswerer> boxes;
    qint64 me = 0;
    // Tag IDs in creation order; index 2 is "A&B". The picker slot appends the tag it creates as
    // index 3 and the delete slot drops it again.
    QList<qint64> tags;

    // An undefined ID leaves the "id" key out of the object, so a missing ID can be tested beside
    // a wrong one. The name is inserted whatever it is.
    static QJsonArray records(std::initializer_list<QPair<QJsonValue, QJsonValue>> list)
    {
        QJsonArray a;
        for (const auto& p : list) {
            QJsonObject o;
            if (!p.first.isUndefined())
                o.insert(QStringLiteral("id"), p.first);
            o.insert(QStringLiteral("name"), p.second);
            a.append(o);
        }
        return a;
    }
    // A replaced chip can stay a child of the host for a while, marked tagUiParked. Skipping those
    // keeps counts and indexes about the current chips only.
    static QList<QPushButton*> chips(QWidget* root)
    {
        QList<QPushButton*> out;
        for (QPushButton* b : root->findChildren<QPushButton*>(QStringLiteral("TagChip"))) {
            if (!b->property("tagUiParked").toBool())
                out.append(b);
        }
        return out;
    }
    static QList<QWidget*> manageChips(QWidget* root)
    {
        QList<QWidget*> out;
        for (QWidget* w : root->findChildren<QWidget*>(QStringLiteral("TagManageChip"))) {
            if (!w->property("tagUiParked").toBool())
                out.append(w);
        }
        return out;
    }
    // An index past the end gives a null chip and so a null icon. Callers click the result
    // directly, so they wait for the expected chip count first.
    static QPushButton* deleteIcon(QWidget* root, int index)
    {
        QWidget* c = manageChips(root).value(index);
        return c ? c->findChild<QPushButton*>(QStringLiteral("TagDeleteIcon")) : nullptr;
    }
    // With duplicate IDs the first chip wins; without a match the result is null.
    static QPushButton* chip(QWidget* root, qint64 id)
    {
        for (QPushButton* b : chips(root)) {
            if (b->property("tagId").toLongLong() == id)
                return b;
        }
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        Theme::apply(*qApp, QStringLiteral("dark"));
        // A failed check leaves this function with api and boxes still null. QtTest then runs none
        // of the test slots, so nothing dereferences them.
        QVERIFY(server.listen());
        demo = std::make_unique<fake::DemoState>(&server);
        me = demo->addUser(QStringLiteral("demo"), QStringLiteral("demo1234"));
        for (const char* n : {"家人", "同事", "A&B"})
            tags.append(demo->addTag(me, QString::fromUtf8(n)));
        api = std::make_unique<ApiClient>();
        api->setBaseUrl(server.baseUrl());
        api->setDeviceId(QStringLiteral("dev-tags"));
        // The token is issued for the same device ID that the client was given above.
        api->setToken(demo->issueToken(me, QStringLiteral("dev-tags"), QStringLiteral("pc")));
        boxes = std::make_unique<BoxAnswerer>();
    }

    void cleanup()
    {
        // Copied and cleared before the check, because a failing QVERIFY2 returns at once;
        // otherwise one unexpected box would fail the following slots too.
        const QStringList seen = boxes->seen;
        boxes->seen.clear();
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('\n'))));
    }

    void onlyValidRecordsBecomeChips()
    {
        const QJsonArray in = records({{QJsonValue(0), QStringLiteral("zero")},
                                       {QJsonValue(-3), QStringLiteral("negative")},
                                       {QJsonValue(QJsonValue::Undefined), QStringLiteral("no id")},
                                       {QJsonValue(4), QStringLiteral("   ")},
                                       {QJsonValue(5), QStringLiteral("  朋友  ")},
                                       {QJsonValue(QStringLiteral("6")), QStringLiteral("文本 ID")},
                                       {QJsonValue(5), QStringLiteral("重复")}});
        // Three of the seven records survive. IDs 0 and -3 are below 1, one record has no ID and
        // one name is blank after trimming. The text "6" is read as the number 6, "  朋友  " loses
        // its blanks, and the second record with ID 5 stays, since duplicates are not merged.
        const QList<TagUi::TagEntry> entries = TagUi::tagsFrom(in);
        QCOMPARE(entries, (QList<TagUi::TagEntry>{{5, QStringLiteral("朋友")},
                                                  {6, QStringLiteral("文本 ID")},
                                                  {5, QStringLiteral("重复")}}));

        QWidget parent;
        QWidget* host = createTagChipHost(&parent);
        QVERIFY(qobject_cast<FlowLayout*>(host->layout()));
        QButtonGroup group;
        refillTagChips(host, &group, in, {5}, false);
        QCOMPARE(chips(host).size(), 3);
        // The result is a set, so two chips that share ID 5 count once.
        QCOMPARE(checkedTagIds(&group), (QSet<qint64>{5}));
        // A chip whose ID property is below 1 is never reported.
        chips(host).value(1)->setProperty("tagId", 0);
        // ID 5 staying in the result also shows that several chips can be checked at once,
        // although a QButtonGroup is exclusive by default.
        chips(host).value(1)->setChecked(true);
        QCOMPARE(checkedTagIds(&group), (QSet<qint64>{5}));
        // A host without a flow layout is left alone.
        QWidget plain;
        refillTagChips(&plain, &group, in, {}, false);
        QCOMPARE(chips(&plain).size(), 0);
    }

    void ampersandNamesShowAsWritten()
    {
        QWidget parent;
        QWidget* host = createTagChipHost(&parent);
        QButtonGroup group;
        const QJsonArray in = records({{QJsonValue(7), QStringLiteral("A&B")}});
        refillTagChips(host, &group, in, {}, false);
        QPushButton* b = chips(host).value(0);
        QVERIFY(b);
        // Button text takes a single "&" as a mnemonic marker, so the chip doubles it to draw one;
        // the empty mnemonic below shows that no shortcut is left.
        QCOMPARE(b->text(), QStringLiteral("A&&B"));
        QVERIFY(QKeySequence::mnemonic(b->text()).isEmpty());
        refillManageTagChips(host, in, {});
        // The manager shows the name in a QLabel, which looks for mnemonics only when it has a
        // buddy, so here the text stays undoubled.
        QCOMPARE(host->findChild<QLabel*>(QStringLiteral("TagManageName"))->text(), QStringLiteral("A&B"));
    }

    void pickerStartsFromTheGivenIdsAndReturnsTheChecks()
    {
        // 42 is a marker: a cancelled picker must return false and leave the caller's list as it
        // was.
        QList<qint64> out{42};
        OnDialog<QDialog> cancel([&](QDialog* d) {
            QCOMPARE(d->windowTitle(), QStringLiteral("设置标签"));
            // The chips arrive with the server's reply after the dialog has opened, so the count
            // is polled rather than compared once.
            QTRY_COMPARE(chips(d).size(), 3);
            QVERIFY(chip(d, tags[1])->isChecked());
            QVERIFY(!chip(d, tags[0])->isChecked() && !chip(d, tags[2])->isChecked());
            QCOMPARE(chip(d, tags[2])->text(), QStringLiteral("A&&B"));
            d->reject();
        });
        // 999 is an ID the server does not have; it must neither add a chip nor disturb the check
        // on tags[1].
        QVERIFY(!runTagPicker(nullptr, api.get(), {tags[1], 999}, &out));
        QCOMPARE(out, QList<qint64>{42});

        OnDialog<QDialog> ok([&](QDialog* d) {
            QTRY_COMPARE(chips(d).size(), 3);
            chip(d, tags[1])->click(); // off
            chip(d, tags[2])->click(); // on
            d->accept();
        });
        QVERIFY(runTagPicker(nullptr, api.get(), {tags[1]}, &out));
        // The old content is replaced, not extended: 42 is gone, tags[1] was switched off and only
        // tags[2] remains.
        QCOMPARE(out, QList<qint64>{tags[2]});

        OnDialog<QDialog> none([&](QDialog* d) {
            QTRY_COMPARE(chips(d).size(), 3);
            d->accept();
        });
        QVERIFY(runTagPicker(nullptr, api.get(), {}, &out));
        // Accepting with nothing checked is a valid answer: true with an empty list, unlike a
        // cancel.
        QVERIFY(out.isEmpty());
        // No new handler waits for these two calls, so false has to come back without a dialog
        // that needs an answer.
        QVERIFY(!runTagPicker(nullptr, api.get(), {}, nullptr));
        QVERIFY(!runTagPicker(nullptr, nullptr, {}, &out));
    }

    void managerChangesKeepThePickersChecks()
    {
        QList<qint64> out;
        qint64 created = 0;
        OnDialog<QDialog> picker([&](QDialog* d) {
            QTRY_COMPARE(chips(d).size(), 3);
            chip(d, tags[0])->click();
            // A QPointer, because the reload after the manager may delete this chip; it then reads
            // as null instead of dangling.
            QPointer<QPushButton> before = chip(d, tags[0]);
            // Registered before the click on "管理标签", which opens the manager on top of the picker.
            OnDialog<QDialog> manager([&](QDialog* m) {
                QCOMPARE(m->windowTitle(), QStringLiteral("标签管理"));
                QTRY_COMPARE(manageChips(m).size(), 3);
                StartupUi::setText(m, QStringLiteral("新标签名称"), QStringLiteral("  旅行  "));
                StartupUi::click(m, QStringLiteral("创建"));
                // The field is emptied once the creation went through, so this wait keeps the
                // manager from closing too early.
                QTRY_COMPARE(StartupUi::edit(m, QStringLiteral("新标签名称"))->text(), QString());
                m->reject(); // closed by the window's button: still counts as changed
            });
            StartupUi::click(d, QStringLiteral("管理标签"));
            QTRY_COMPARE(chips(d).size(), 4);
            // The old chip may be deleted, parked or hidden by now; what must not happen is that
            // it still shows beside its replacement.
            QVERIFY(!before || before->property("tagUiParked").toBool() || !before->isVisible());
            // The new chip is a different object, so the check was carried over by tag ID.
            QVERIFY(chip(d, tags[0])->isChecked());
            for (QPushButton* c : chips(d)) {
                if (c->text() == QStringLiteral("旅行")) {
                    created = c->property("tagId").toLongLong();
                    QVERIFY(!c->isChecked());
                }
            }
            d->accept();
        });
        QVERIFY(runTagPicker(nullptr, api.get(), {}, &out));
        // A failed check inside a handler only leaves the handler. This one proves that the loop
        // really found the new chip.
        QVERIFY(created > 0);
        QCOMPARE(out, QList<qint64>{tags[0]});
        fake::HttpRequest create;
        for (const fake::HttpRequest& r : server.requestsTo(QStringLiteral("/api/friends/tags"))) {
            if (r.method == "POST")
                create = r;
        }
        // The whole body is compared: the name went out without the blanks typed around it, and no
        // other field was sent.
        QCOMPARE(create.jsonBody(), (QJsonObject{{QStringLiteral("name"), QStringLiteral("旅行")}}));
        tags.append(created);
    }

    void managerDeletesAfterTheQuestionAndRefusesEmptyNames()
    {
        bool changed = true;
        OnDialog<QDialog> manager([&](QDialog* m) {
            QTRY_COMPARE(manageChips(m).size(), 4);
            StartupUi::click(m, QStringLiteral("创建"));
            // Boxes are recorded as "title|text". Taking the entry off the list checks it and
            // keeps cleanup from reporting it.
            QCOMPARE(boxes->seen.takeFirst(), QStringLiteral("提示|请输入标签名称"));
            boxes->accept = false;
            deleteIcon(m, 3)->click();
            QCOMPARE(boxes->seen.takeFirst(),
                     QStringLiteral("删除标签|确定删除该标签？好友上的该标签会一并去掉。"));
            boxes->accept = true;
            // Gives a wrongly sent delete time to arrive; without the wait a count of 0 would
            // prove little.
            QTest::qWait(100);
            QCOMPARE(server.requestsTo(QStringLiteral("/api/friends/tags/%1").arg(tags[3])).size(), 0);
            deleteIcon(m, 3)->click();
            QCOMPARE(boxes->seen.takeFirst(),
                     QStringLiteral("删除标签|确定删除该标签？好友上的该标签会一并去掉。"));
            QTRY_COMPARE(server.requestsTo(QStringLiteral("/api/friends/tags/%1").arg(tags[3])).size(), 1);
            QTRY_COMPARE(manageChips(m).size(), 3);
            StartupUi::click(m, QStringLiteral("完成"));
        });
        changed = runTagManager(nullptr, api.get());
        QVERIFY(changed);
        tags.removeLast();

        OnDialog<QDialog> untouched([&](QDialog* m) { m->accept(); });
        // The result tells whether tags changed, not how the dialog was closed: accepting an
        // untouched manager still gives false.
        QVERIFY(!runTagManager(nullptr, api.get()));
        QVERIFY(!runTagManager(nullptr, nullptr));
    }

    void emptyAndInvalidListsShowTheRightHint()
    {
        // Only invalid records: the manager hides "暂无标签" (it counts records), the picker
        // shows its hint (it counts chips).
        fake::Route invalid;
        invalid.response = fake::HttpResponse::ok(records({{QJsonValue(0), QStringLiteral("x")}}));
        invalid.uses = 2; // the manager's load and the picker's
        server.addRoute("GET", QStringLiteral("/api/friends/tags"), invalid);
        OnDialog<QDialog> manager([&](QDialog* m) {
            // The label must stay hidden after the reply was handled; checked at once, the test
            // could pass on a list that is not loaded yet.
            QTest::qWait(200);
            QVERIFY(!StartupUi::label(m, QStringLiteral("暂无标签"))->isVisibleTo(m));
            m->accept();
        });
        runTagManager(nullptr, api.get());
        QList<qint64> out;
        OnDialog<QDialog> picker([&](QDialog* d) {
            QTRY_VERIFY(
                StartupUi::label(d, QStringLiteral("暂无标签，请点「管理标签」创建"))->isVisibleTo(d));
            d->reject();
        });
        runTagPicker(nullptr, api.get(), {}, &out);
    }

    // Return in the name field creates the tag once: one request, no failure box for a
    // second one, the dialog still open.
    void returnInTheNameFieldCreatesOnce()
    {
        auto posts = [&] {
            int n = 0;
            for (const fake::HttpRequest& r : server.requestsTo(QStringLiteral("/api/friends/tags")))
                n += r.method == "POST" ? 1 : 0;
            return n;
        };
        // Earlier slots have posted to this path as well, so the count is compared with a
        // baseline.
        const int before = posts();
        bool created = false;
        OnDialog<QDialog> manager([&](QDialog* m) {
            QTRY_COMPARE(manageChips(m).size(), 3);
            QLineEdit* field = StartupUi::edit(m, QStringLiteral("新标签名称"));
            field->setFocus();
            QTRY_VERIFY(field->hasFocus());
            QTest::keyClicks(field, QStringLiteral("by-return"));
            // QLineEdit passes Return on after its own signal, and a QDialog answers it by
            // pressing its default button. Both ways together could create the tag twice or close
            // the dialog.
            QTest::keyClick(field, Qt::Key_Return);
            QTRY_COMPARE(manageChips(m).size(), 4);
            QVERIFY(m->isVisible());
            // A second press of "创建" would have reached the server by now.
            QTest::qWait(300);
            QCOMPARE(posts(), before + 1);
            created = true;
            m->accept();
        });
        QVERIFY(runTagManager(nullptr, api.get()));
        QVERIFY(created);
    }

    void reloadWhileAChipsQuestionIsOpenKeepsTheChip()
    {
        QWidget parent;
        QWidget* host = createTagChipHost(&parent);
        const QJsonArray first =
            records({{QJsonValue(1), QStringLiteral("一")}, {QJsonValue(2), QStringLiteral("二")}});
        QPointer<QWidget> clickedChip;
        bool aliveAfterBox = false;
        bool refilled = false;
        // Runs inside the click on the chip's own delete icon, so a chip deleted during the
        // question would take the button away while its signal is still being handled.
        refillManageTagChips(host, first, [&](qint64) {
            clickedChip = host->findChildren<QWidget*>(QStringLiteral("TagManageChip")).value(0);
            // A reply handled inside the question's loop refills the host.
            QTimer::singleShot(0, host, [&] {
                refillManageTagChips(host, records({{QJsonValue(3), QStringLiteral("三")}}), {});
                refilled = true;
            });
            AppMessage::question(nullptr, QStringLiteral("删除标签"), QStringLiteral("确定？"));
            aliveAfterBox = !clickedChip.isNull();
        });
        // The usual answerer would close the box on its own; this test needs it open until the
        // refill has happened.
        boxes.reset();
        int ticksAfterRefill = 0;
        StartupUi::Watcher answer([&] {
            QDialog* d = StartupUi::modalDialog();
            // Some turns of the box's loop pass after the refill before it is answered.
            if (!d || !refilled || ++ticksAfterRefill < 5)
                return false;
            d->reject();
            return true;
        });
        host->findChildren<QPushButton*>(QStringLiteral("TagDeleteIcon")).value(0)->click();
        // Needed again before the slot ends, since cleanup reads boxes without a null check.
        boxes = std::make_unique<BoxAnswerer>();
        QVERIFY(refilled);
        QVERIFY(aliveAfterBox);
        // Kept during the question, the old chip must still go once the click is over. The label
        // search below does not skip parked chips, so it finds one label only if both old chips
        // are gone.
        QTRY_VERIFY(clickedChip.isNull());
        QCOMPARE(host->findChildren<QLabel*>(QStringLiteral("TagManageName")).size(), 1);
        QCOMPARE(host->findChild<QLabel*>(QStringLiteral("TagManageName"))->text(), QStringLiteral("三"));
    }
};

// Creates the QApplication that the widgets and qApp need.
QTEST_MAIN(TagUiTest)
#include "tst_tagui.moc"
