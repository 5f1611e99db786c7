/*
 * Checks JsonUtil in three directions: objects to bytes, bytes to an object, and a reply envelope
 * to an error text. A _data slot fills a table and Qt Test then runs the slot of the same name
 * once per row, so a new case is usually just a new row. The cases are plain calls that share no
 * state, which lets them run in any order.
 */
#include "api/JsonUtil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

class TestJsonUtil : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void toBytesDropsTopLevelNullsOnly()
    {
        // The null inside the nested object has to survive: dropping nulls is limited to the
        // outermost level. The bytes are parsed back, so the test does not depend on member order.
        QJsonObject nested{{"x", QJsonValue::Null}};
        QJsonObject o{{"a", QJsonValue::Null}, {"b", 1}, {"n", nested}};
        const QByteArray bytes = JsonUtil::toBytes(o);
        // No key or value here holds a blank, so a blank could come only from indented output.
        QVERIFY(!bytes.contains(' '));
        const QJsonObject back = QJsonDocument::fromJson(bytes).object();
        QVERIFY(!back.contains("a"));
        QCOMPARE(back.value("b").toInt(), 1);
        QVERIFY(back.value("n").toObject().contains("x"));
        QCOMPARE(JsonUtil::toBytes(QJsonObject()), QByteArray("{}"));
        QCOMPARE(JsonUtil::toBytes(QJsonObject{{"a", QJsonValue::Null}}), QByteArray("{}"));
    }

    void parseObjectRejectsNonObjects_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("garbage") << QByteArray("not json");
        QTest::newRow("truncated") << QByteArray("{\"a\":1");
        QTest::newRow("scalar") << QByteArray("42");
        QTest::newRow("string") << QByteArray("\"x\"");
    }
    void parseObjectRejectsNonObjects()
    {
        QFETCH(QByteArray, input);
        // A failed parse is reported as an empty object, the same result a parsed {} would give.
        QVERIFY(JsonUtil::parseObject(input).isEmpty());
    }

    void parseObjectReadsObject()
    {
        const QJsonObject o = JsonUtil::parseObject("{\"type\":\"PUNCH\",\"v\":1}");
        QCOMPARE(o.value("type").toString(), QString("PUNCH"));
        QCOMPARE(o.value("v").toInt(), 1);
    }

    void apiError_data()
    {
        QTest::addColumn<QByteArray>("envelope");
        QTest::addColumn<QString>("expected");
        // An absent, null or zero code means success, and so does the text "0". The message "m"
        // must then not leak into the result.
        QTest::newRow("code absent") << QByteArray(R"({"message":"m"})") << QString();
        QTest::newRow("code null") << QByteArray(R"({"code":null,"message":"m"})") << QString();
        QTest::newRow("code 0") << QByteArray(R"({"code":0,"message":"m"})") << QString();
        QTest::newRow("code \"0\"") << QByteArray(R"({"code":"0","message":"m"})") << QString();
        QTest::newRow("401 with text") << QByteArray(R"({"code":401,"message":"未登录"})") << QString("未登录");
        // The fallback text is used when the message is missing, empty or not a string.
        QTest::newRow("401 no message") << QByteArray(R"({"code":401})") << QString("error code 401");
        QTest::newRow("401 empty message") << QByteArray(R"({"code":401,"message":""})") << QString("error code 401");
        QTest::newRow("401 numeric message") << QByteArray(R"({"code":401,"message":5})") << QString("error code 401");
        QTest::newRow("\"401\" no message") << QByteArray(R"({"code":"401"})") << QString("error code 401");
        // Fractions are cut towards zero: 2.7 gives 2 and -2.7 gives -2, while 0.5 becomes 0 and
        // so counts as success.
        QTest::newRow("2.7") << QByteArray(R"({"code":2.7})") << QString("error code 2");
        QTest::newRow("-2.7") << QByteArray(R"({"code":-2.7})") << QString("error code -2");
        QTest::newRow("0.5") << QByteArray(R"({"code":0.5})") << QString();
        // A number too large for an int is still reported as an error code, whereas the same size
        // written as text is an invalid code.
        QTest::newRow("beyond 32 bits") << QByteArray(R"({"code":3e10})") << QString("error code -2147483648");
        QTest::newRow("string beyond 32 bits") << QByteArray(R"({"code":"30000000000"})") << QString("invalid code");
        QTest::newRow("letters") << QByteArray(R"({"code":"abc"})") << QString("invalid code");
        QTest::newRow("letters, numeric message") << QByteArray(R"({"code":"abc","message":3})") << QString("invalid code");
        QTest::newRow("letters with text") << QByteArray(R"({"code":"abc","message":"坏"})") << QString("坏");
        // Unlike the 401 row with an empty message, the empty text is passed on here and no
        // fallback replaces it.
        QTest::newRow("letters, empty text") << QByteArray(R"({"code":"abc","message":""})") << QString();
        QTest::newRow("empty string code") << QByteArray(R"({"code":""})") << QString("invalid code");
        QTest::newRow("true") << QByteArray(R"({"code":true})") << QString("invalid code field");
        QTest::newRow("array") << QByteArray(R"({"code":[1]})") << QString("invalid code field");
        QTest::newRow("object") << QByteArray(R"({"code":{}})") << QString("invalid code field");
        QTest::newRow("message untrimmed") << QByteArray(R"({"code":1,"message":" x "})") << QString(" x ");
    }
    void apiError()
    {
        QFETCH(QByteArray, envelope);
        QFETCH(QString, expected);
        const QString got = JsonUtil::apiError(QJsonDocument::fromJson(envelope).object());
        // QString treats null and empty as equal, so rows that expect QString() accept either.
        QCOMPARE(got, expected);
        QCOMPARE(got.isNull() || got.isEmpty(), expected.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestJsonUtil)
#include "tst_jsonutil.moc"
