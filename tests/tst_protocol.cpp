#include "TestHelpers.h"
#include "remote/DataType.h"
#include "remote/Error.h"
#include "remote/Filter.h"
#include "remote/Frame.h"
#include "remote/Protocol.h"

#include <QCborArray>
#include <QCborMap>
#include <QTest>

using namespace remote;

namespace {} // namespace

using namespace TestHelpers;

class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    void framesSurviveAnySplit()
    {
        const QByteArray stream = encodeFrame(QCborMap{{QStringLiteral("a"), 1}}) +
                                  encodeFrame(QCborValue(QByteArray(70000, 'x'))) +
                                  encodeFrame(QCborValue(7));
        // Fed in pieces of every size from 1 byte up, the same three items come out.
        for (int piece : {1, 3, 4, 5, 1000, int(stream.size())}) {
            FrameReader reader(1 << 20);
            QList<QCborValue> items;
            for (qsizetype at = 0; at < stream.size(); at += piece) {
                reader.append(stream.mid(at, piece));
                while (auto payload = reader.next())
                    items.append(decodePayload(*payload));
            }
            QCOMPARE(items.size(), 3);
            QCOMPARE(items[1].toByteArray().size(), 70000);
            QCOMPARE(items[2].toInteger(), 7);
            QVERIFY(!reader.hasPartial());
        }
    }

    void badFramesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("error");
        QTest::newRow("truncated item")
            << QCborValue(QStringLiteral("hello")).toCbor().left(3) << "Malformed message";
        QTest::newRow("not cbor") << QByteArray("\xff\xff\xff", 3) << "Malformed message";
        QTest::newRow("trailing bytes")
            << QCborValue(1).toCbor() + QCborValue(2).toCbor() << "Malformed message: bytes after the item";
        QCborValue deep(1);
        for (int i = 0; i < 20; ++i)
            deep = QCborArray{deep};
        QTest::newRow("nested too deep") << deep.toCbor() << "Malformed message: nested too deep";
    }

    void badFramesAreRefused()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        QVERIFY(errorOf([&] { decodePayload(payload); }).startsWith(error));
    }

    void oversizedFrameIsRefusedBeforeItArrives()
    {
        FrameReader reader(1000);
        reader.append(QByteArray::fromHex("000003e9")); // 1001 bytes announced
        QCOMPARE(errorOf([&] { reader.next(); }),
                 QStringLiteral("A message of 1001 bytes is over the limit of 1000 bytes"));
    }

    void messagesOfTheWrongShapeAreRefused_data()
    {
        QTest::addColumn<QCborValue>("message");
        QTest::newRow("not a map") << QCborValue(QCborArray{1});
        QTest::newRow("unknown type")
            << QCborValue(QCborMap{{QStringLiteral("type"), QStringLiteral("zap")}});
        QTest::newRow("params not an array")
            << QCborValue(QCborMap{{QStringLiteral("type"), QStringLiteral("call")},
                                   {QStringLiteral("method"), QStringLiteral("X")},
                                   {QStringLiteral("params"), 3}});
        QTest::newRow("value of the wrong kind")
            << QCborValue(QCborMap{{QStringLiteral("type"), QStringLiteral("call")},
                                   {QStringLiteral("method"), QStringLiteral("X")},
                                   {QStringLiteral("params"),
                                    QCborArray{QCborMap{{QStringLiteral("name"), QStringLiteral("n")},
                                                        {QStringLiteral("type"), QStringLiteral("integer")},
                                                        {QStringLiteral("dir"), QStringLiteral("in")},
                                                        {QStringLiteral("value"), QStringLiteral("12")}}}}});
    }

    void messagesOfTheWrongShapeAreRefused()
    {
        QFETCH(QCborValue, message);
        QVERIFY(!errorOf([&] {
                     protocol::kindOf(message);
                     protocol::decodeCall(message);
                 }).isEmpty());
    }

    void rowsRoundTrip()
    {
        protocol::RowSet set;
        set.fields = {{QStringLiteral("n"), DataType::Integer, 0, true, false},
                      {QStringLiteral("t"), DataType::String, 10, false, false}};
        set.rows = QCborArray{QCborArray{1, QStringLiteral("uno")}, QCborArray{2, nullptr}};
        const protocol::RowSet back =
            protocol::decodeRows(decodePayload(encodeFrame(protocol::encode(set)).mid(4)));
        QCOMPARE(back.fields.size(), 2);
        QCOMPARE(back.fields[1].size, 10);
        QCOMPARE(back.rows, set.rows);
        set.rows.append(QCborArray{3});
        QVERIFY(!errorOf([&] { protocol::decodeRows(protocol::encode(set)); }).isEmpty());
    }

    void compatibilityTable()
    {
        QVERIFY(isCompatible(DataType::LargeInt, DataType::Integer));
        QVERIFY(isCompatible(DataType::Integer, DataType::AutoInc));
        QVERIFY(isCompatible(DataType::String, DataType::WideString));
        QVERIFY(isCompatible(DataType::WideMemo, DataType::String));
        QVERIFY(!isCompatible(DataType::Integer, DataType::LargeInt));
        QVERIFY(!isCompatible(DataType::Integer, DataType::WideString));
        QVERIFY(!isCompatible(DataType::Blob, DataType::WideMemo));
        QVERIFY(!isCompatible(DataType::Timestamp, DataType::WideString));
        for (DataType t : {DataType::String, DataType::Blob, DataType::Boolean, DataType::Timestamp})
            QCOMPARE(typeFromName(typeName(t)), std::optional<DataType>(t));
    }

    void valuesTravelAsTheirType()
    {
        const QDateTime when(QDate(2026, 3, 1), QTime(10, 30), Qt::UTC);
        QCOMPARE(fromWire(DataType::Timestamp, toWire(DataType::Timestamp, when)).toDateTime(), when);
        QCOMPARE(fromWire(DataType::Integer, toWire(DataType::Integer, QStringLiteral("42"))),
                 QVariant(qint32(42)));
        QVERIFY(fromWire(DataType::Blob, toWire(DataType::Blob, QVariant())).isNull());
        QCOMPARE(errorOf([] { toWire(DataType::Integer, QStringLiteral("x1")); }),
                 QStringLiteral("'x1' is not a valid integer value"));
        QVERIFY(!errorOf([] { fromWire(DataType::Integer, QCborValue(qint64(1) << 40)); }).isEmpty());
    }

    // The filter language over a row of (TipoDoc, NumAccesos, Asunto).
    void filterLanguage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<bool>>("matches"); // for the three rows below
        QTest::newRow("type") << " TipoDoc = 'C'" << QList<bool>{true, false, false};
        QTest::newRow("read") << " NumAccesos > 0 " << QList<bool>{true, false, false};
        QTest::newRow("unread") << " NumAccesos = 0 " << QList<bool>{false, true, false};
        QTest::newRow("combined, two spaces")
            << " TipoDoc = 'R' AND  NumAccesos = 0 " << QList<bool>{false, true, false};
        QTest::newRow("or") << "TipoDoc='C' or TipoDoc='A'" << QList<bool>{true, false, true};
        QTest::newRow("not and parentheses")
            << "NOT (TipoDoc = 'C' OR NumAccesos >= 1)" << QList<bool>{false, true, true};
        QTest::newRow("not equal") << "TipoDoc <> 'R'" << QList<bool>{true, false, true};
        QTest::newRow("less or equal") << "NumAccesos <= 0" << QList<bool>{false, true, false};
        QTest::newRow("case-sensitive values") << "TipoDoc = 'c'" << QList<bool>{false, false, false};
        QTest::newRow("quote in string") << "Asunto = 'it''s'" << QList<bool>{false, false, true};
        QTest::newRow("field names in any case") << "tipodoc = 'A'" << QList<bool>{false, false, true};
        QTest::newRow("null never matches") << "NumAccesos < 5" << QList<bool>{true, true, false};
    }

    void filterLanguage()
    {
        QFETCH(QString, text);
        QFETCH(QList<bool>, matches);
        const QStringList names = {QStringLiteral("TipoDoc"), QStringLiteral("NumAccesos"),
                                   QStringLiteral("Asunto")};
        const Filter filter = Filter::compile(text, [&](const QString& n) {
            for (int i = 0; i < names.size(); ++i) {
                if (names[i].compare(n, Qt::CaseInsensitive) == 0)
                    return i;
            }
            return -1;
        });
        const QList<QVector<QVariant>> rows = {
            {QStringLiteral("C"), qint64(2), QStringLiteral("a")},
            {QStringLiteral("R"), qint64(0), QStringLiteral("b")},
            {QStringLiteral("A"), QVariant(), QStringLiteral("it's")},
        };
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(filter.matches(rows[i]), matches[i]);
    }

    void malformedFiltersRaise_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("dangling and") << "TipoDoc = 'C' AND";
        QTest::newRow("no operator") << "TipoDoc 'C'";
        QTest::newRow("unknown field") << "Nada = 1";
        QTest::newRow("unterminated string") << "TipoDoc = 'C";
        QTest::newRow("unbalanced") << "(TipoDoc = 'C'";
        QTest::newRow("stray character") << "TipoDoc = 'C' ;";
    }

    void malformedFiltersRaise()
    {
        QFETCH(QString, text);
        const QString error = errorOf([&] {
            Filter::compile(
                text, [](const QString& n) { return n.compare(u"TipoDoc", Qt::CaseInsensitive) ? -1 : 0; });
        });
        QVERIFY2(error.startsWith(QStringLiteral("Invalid filter")), qPrintable(error));
    }

    // Parsing and evaluating recurse, so depth is bounded: up to the limit an
    // expression works, beyond it it is refused with a clear error (deep
    // enough, it used to exhaust the stack).
    void filterDepthIsBounded_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        const QString leaf = QStringLiteral("TipoDoc = 'C'");
        const auto parentheses = [&](int n) {
            return QString(n, u'(') + leaf + QString(n, u')');
        };
        const auto negations = [&](int n) {
            return QStringLiteral("NOT ").repeated(2 * n) + leaf;
        };
        const auto chain = [&](int n, const char* op) {
            return QStringList(n, leaf).join(QLatin1String(op));
        };
        const int limit = Filter::MaxDepth;
        QTest::newRow("parentheses at the limit") << parentheses(limit) << true;
        QTest::newRow("parentheses over the limit") << parentheses(limit + 1) << false;
        QTest::newRow("5,000 parentheses") << parentheses(5000) << false;
        QTest::newRow("5,000 unclosed parentheses") << QString(5000, u'(') << false;
        QTest::newRow("NOTs at the limit") << negations(limit / 2) << true;
        QTest::newRow("NOTs over the limit") << QStringLiteral("NOT ") + negations(limit / 2) << false;
        QTest::newRow("5,000 NOTs") << negations(2500) << false;
        QTest::newRow("AND chain at the limit") << chain(limit + 1, " AND ") << true;
        QTest::newRow("AND chain over the limit") << chain(limit + 2, " AND ") << false;
        QTest::newRow("5,000 ORs") << chain(5001, " OR ") << false;
        QTest::newRow("100,000 parentheses") << parentheses(100000) << false;
        QTest::newRow("100,000 NOTs") << negations(50000) << false;
        QTest::newRow("100,000 ANDs") << chain(100001, " AND ") << false;
        QTest::newRow("nested parentheses and chains")
            << QStringLiteral("(").repeated(limit / 2) + chain(limit / 2 + 1, " AND ") +
                   QStringLiteral(")").repeated(limit / 2)
            << true;
    }

    void filterDepthIsBounded()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const auto tipoDoc = [](const QString& n) {
            return n.compare(u"TipoDoc", Qt::CaseInsensitive) ? -1 : 0;
        };
        std::optional<Filter> filter;
        const QString error = errorOf([&] { filter = Filter::compile(text, tipoDoc); });
        if (!accepted) {
            const QString tooDeep =
                QStringLiteral("Invalid filter: the expression is more than %1 levels deep")
                    .arg(Filter::MaxDepth);
            QVERIFY2(error.startsWith(tooDeep), qPrintable(error));
            return;
        }
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(filter->matches({QStringLiteral("C")}));
        QVERIFY(!filter->matches({QStringLiteral("R")}));
    }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
