/*
 * Pins down how JsonUtil writes and reads JSON: compact output without top-level nulls, object
 * parsing, the error text taken from a reply envelope, and two ways of turning a JSON value into a
 * 64-bit number. Where many inputs share a rule, a _data function fills a table and Qt Test runs
 * the function of the same name once per row. The tests share no state, so none depends on another
 * having run. Number rows are written as JSON text and go through parsed(), so the readers get
 * what Qt's parser produces rather than a value built in C++.
 */
#include "api/JsonUtil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <limits>

namespace {

// The value a peer's or the server's JSON text gives; empty text stands for a missing member.
QJsonValue parsed(const QByteArray& json)
{
    if (json.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    // The brackets turn a bare value such as 12 into the array document [12], whose element 0 is
    // the value wanted. Text that does not parse gives a document that is not an array, and so
    // Undefined.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + json + "]");
    return doc.isArray() ? doc.array().at(0) : QJsonValue(QJsonValue::Undefined);
}

} // namespace

class TestJsonUtil : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void toBytesDropsTopLevelNullsOnly()
    {
        QJsonObject nested{{"x", QJsonValue::Null}};
        // The null in "a" sits at the top level and must vanish; the null inside "n" is one level
        // down and must survive, so the removal may not recurse.
        QJsonObject o{{"a", QJsonValue::Null}, {"b", 1}, {"n", nested}};
        const QByteArray bytes = JsonUtil::toBytes(o);
        // No key or value here contains a blank, so one could come only from indented output.
        QVERIFY(!bytes.contains(' '));
        const QJsonObject back = QJsonDocument::fromJson(bytes).object();
        QVERIFY(!back.contains("a"));
        QCOMPARE(back.value("b").toInt(), 1);
        QVERIFY(back.value("n").toObject().contains("x"));
        QCOMPARE(JsonUtil::toBytes(QJsonObject()), QByteArray("{}"));
        QCOMPARE(JsonUtil::toBytes(QJsonObject{{"a", QJsonValue::Null}}), QByteArray("{}"));
    }

    // Failure shows as an empty object, whether the text is broken, cut short, missing, or valid
    // JSON of another type.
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
        QVERIFY(JsonUtil::parseObject(input).isEmpty());
    }

    void parseObjectReadsObject()
    {
        const QJsonObject o = JsonUtil::parseObject("{\"type\":\"PUNCH\",\"v\":1}");
        QCOMPARE(o.value("type").toString(), QString("PUNCH"));
        QCOMPARE(o.value("v").toInt(), 1);
    }

    // An empty result means no error. A code that is absent, null or zero therefore gives an empty
    // text even though a message is present, while 401 gives the message if that is a non-empty
    // string and "error code 401" otherwise.
    void apiError_data()
    {
        QTest::addColumn<QByteArray>("envelope");
        QTest::addColumn<QString>("expected");
        QTest::newRow("code absent") << QByteArray(R"({"message":"m"})") << QString();
        QTest::newRow("code null") << QByteArray(R"({"code":null,"message":"m"})") << QString();
        QTest::newRow("code 0") << QByteArray(R"({"code":0,"message":"m"})") << QString();
        QTest::newRow("code \"0\"") << QByteArray(R"({"code":"0","message":"m"})") << QString();
        QTest::newRow("401 with text") << QByteArray(R"({"code":401,"message":"未登录"})") << QString("未登录");
        QTest::newRow("401 no message") << QByteArray(R"({"code":401})") << QString("error code 401");
        QTest::newRow("401 empty message") << QByteArray(R"({"code":401,"message":""})") << QString("error code 401");
        QTest::newRow("401 numeric message") << QByteArray(R"({"code":401,"message":5})") << QString("error code 401");
        QTest::newRow("\"401\" no message") << QByteArray(R"({"code":"401"})") << QString("error code 401");
        // The fraction is cut off towards zero before the code is judged: 2.7 reports 2, -2.7
        // reports -2, and 0.5 becomes 0, which counts as success.
        QTest::newRow("2.7") << QByteArray(R"({"code":2.7})") << QString("error code 2");
        QTest::newRow("-2.7") << QByteArray(R"({"code":-2.7})") << QString("error code -2");
        QTest::newRow("0.5") << QByteArray(R"({"code":0.5})") << QString();
        // A number too large for 32 bits ends at the smallest 32-bit value; keeping its low 32
        // bits would have given -64771072. The same amount as a string, in the next row, does not
        // convert and takes the "invalid code" way instead.
        QTest::newRow("beyond 32 bits") << QByteArray(R"({"code":3e10})") << QString("error code -2147483648");
        QTest::newRow("string beyond 32 bits") << QByteArray(R"({"code":"30000000000"})") << QString("invalid code");
        QTest::newRow("letters") << QByteArray(R"({"code":"abc"})") << QString("invalid code");
        QTest::newRow("letters, numeric message") << QByteArray(R"({"code":"abc","message":3})") << QString("invalid code");
        QTest::newRow("letters with text") << QByteArray(R"({"code":"abc","message":"坏"})") << QString("坏");
        QTest::newRow("letters, empty text") << QByteArray(R"({"code":"abc","message":""})") << QString();
        QTest::newRow("empty string code") << QByteArray(R"({"code":""})") << QString("invalid code");
        // Types that are never read as a code get a text of their own, distinct from the one for
        // strings that hold no number.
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
        QCOMPARE(got, expected);
        // QString compares null and empty as equal, so a row expecting QString() accepts either
        // form.
        QCOMPARE(got.isNull() || got.isEmpty(), expected.isEmpty());
    }

    // The two 64-bit readers side by side: "number" is toInt64 with the fallback -7, "whole"
    // is toWholeInt64. Neither may cast a double outside the 64-bit range.
    void numbers_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("number");
        QTest::addColumn<qint64>("whole");
        const qint64 max = std::numeric_limits<qint64>::max();
        const qint64 min = std::numeric_limits<qint64>::min();
        QTest::newRow("12") << QByteArray("12") << qint64(12) << qint64(12);
        QTest::newRow("12.0 is whole") << QByteArray("12.0") << qint64(12) << qint64(12);
        QTest::newRow("-3") << QByteArray("-3") << qint64(-3) << qint64(-3);
        // The two readers part here: toInt64 cuts the fraction off, toWholeInt64 refuses the
        // value, and its refusal is 0.
        QTest::newRow("2.7") << QByteArray("2.7") << qint64(2) << qint64(0);
        QTest::newRow("-2.7") << QByteArray("-2.7") << qint64(-2) << qint64(0);
        QTest::newRow("-0.5") << QByteArray("-0.5") << qint64(0) << qint64(0);
        QTest::newRow("1e-300") << QByteArray("1e-300") << qint64(0) << qint64(0);
        QTest::newRow("3e10 stays 64-bit")
            << QByteArray("3e10") << qint64(30000000000LL) << qint64(30000000000LL);
        // A double cannot hold 2^53 + 1 and rounds it to 2^53, which is what toInt64 returns;
        // toWholeInt64 must read the integer without that detour, or ids this large would be off
        // by one.
        QTest::newRow("2^53 + 1 keeps its digits")
            << QByteArray("9007199254740993") << qint64(9007199254740992LL) << qint64(9007199254740993LL);
        QTest::newRow("2^63 - 1") << QByteArray("9223372036854775807") << max << max;
        // One past the largest value: toInt64 stops at the limit, toWholeInt64 answers 0. The
        // negative limit in the next row is still in range for both.
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << max << qint64(0);
        QTest::newRow("-2^63") << QByteArray("-9223372036854775808") << min << min;
        QTest::newRow("1e30") << QByteArray("1e30") << max << qint64(0);
        QTest::newRow("1e300") << QByteArray("1e300") << max << qint64(0);
        QTest::newRow("-1e300") << QByteArray("-1e300") << min << qint64(0);
        // Strings are numbers for toWholeInt64 alone; toInt64 gives its fallback for each of them.
        QTest::newRow("text 12") << QByteArray(R"("12")") << qint64(-7) << qint64(12);
        QTest::newRow("text with blanks") << QByteArray(R"(" 12 ")") << qint64(-7) << qint64(12);
        QTest::newRow("text -5") << QByteArray(R"("-5")") << qint64(-7) << qint64(-5);
        // Text must be a plain decimal integer: a point, an exponent, trailing letters or a hex
        // prefix each give 0, even where the value would be whole.
        QTest::newRow("text 12.0") << QByteArray(R"("12.0")") << qint64(-7) << qint64(0);
        QTest::newRow("text 1e3") << QByteArray(R"("1e3")") << qint64(-7) << qint64(0);
        QTest::newRow("text 12abc") << QByteArray(R"("12abc")") << qint64(-7) << qint64(0);
        QTest::newRow("text 0x10") << QByteArray(R"("0x10")") << qint64(-7) << qint64(0);
        QTest::newRow("empty text") << QByteArray(R"("")") << qint64(-7) << qint64(0);
        QTest::newRow("text 2^63") << QByteArray(R"("9223372036854775808")") << qint64(-7) << qint64(0);
        QTest::newRow("text -2^63") << QByteArray(R"("-9223372036854775808")") << qint64(-7) << min;
        QTest::newRow("true") << QByteArray("true") << qint64(-7) << qint64(0);
        QTest::newRow("null") << QByteArray("null") << qint64(-7) << qint64(0);
        QTest::newRow("array") << QByteArray("[1]") << qint64(-7) << qint64(0);
        QTest::newRow("object") << QByteArray(R"({"a":1})") << qint64(-7) << qint64(0);
        QTest::newRow("absent") << QByteArray() << qint64(-7) << qint64(0);
    }
    void numbers()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, number);
        QFETCH(qint64, whole);
        const QJsonValue v = parsed(json);
        // Catches a mistyped row: text that fails to parse becomes Undefined, which yields -7 and
        // 0 and would pass as one of the refusal rows.
        QVERIFY(json.isEmpty() || !v.isUndefined());
        QCOMPARE(JsonUtil::toInt64(v, -7), number);
        QCOMPARE(JsonUtil::toWholeInt64(v), whole);
    }
};

QTEST_GUILESS_MAIN(TestJsonUtil)
#include "tst_jsonutil.moc"
