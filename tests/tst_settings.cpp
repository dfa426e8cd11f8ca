#include "TestHelpers.h"
#include "app/IniFile.h"
#include "app/Settings.h"
#include "wire/Error.h"

#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace TestHelpers;

namespace {

struct Setting {
    QString section;
    QString key;
    QString value;
};
using Settings = QList<Setting>;

// A settings file of two sections whose lines end as given, but the last
// line, which ends in lastEnding.
QByteArray twoSections(const QByteArray& ending, const QByteArray& lastEnding)
{
    QByteArray bytes = "; notes" + ending + "[Conexion]" + ending + "Servidor=mi.servidor" + ending + ending +
                       "[ConexionAna]" + ending + "Usuario=A0870001";
    return bytes + lastEnding;
}

const Settings twoSectionValues = {{"Conexion", "Servidor", "mi.servidor"},
                                   {"ConexionAna", "Usuario", "A0870001"}};

// The bytes that the write removed from the file, between the part that it
// kept at the start and the part that it kept at the end.
QByteArray removedBytes(const QByteArray& before, const QByteArray& after)
{
    qsizetype prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix])
        ++prefix;
    qsizetype suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    return before.mid(prefix, before.size() - prefix - suffix);
}

} // namespace

class TestSettings : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_file;

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_file = m_dir.filePath(QStringLiteral("tamarel.ini"));
        QFile::remove(m_file);
    }

    // How a write changes a given file: every other line stays byte for byte.
    void writeEditsInPlace_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("after");

        QTest::newRow("missing file") << QByteArray("<missing>") << "Conexion"
                                      << "Servidor"
                                      << "" << QByteArray("[Conexion]\nServidor=\n");
        QTest::newRow("replace in place, other case")
            << QByteArray("; comment\r\n[CONEXION]\r\nSERVIDOR = old\r\nOtro=1\r\n") << "Conexion"
            << "Servidor"
            << "host" << QByteArray("; comment\r\n[CONEXION]\r\nSERVIDOR =host\r\nOtro=1\r\n");
        QTest::newRow("new key at end of its section") << QByteArray("[A]\nx=1\n\n[B]\ny=2\n") << "a"
                                                       << "z"
                                                       << "3" << QByteArray("[A]\nx=1\nz=3\n\n[B]\ny=2\n");
        QTest::newRow("new section at end, no final newline") << QByteArray("[A]\nx=1") << "B"
                                                              << "k"
                                                              << "v" << QByteArray("[A]\nx=1\n[B]\nk=v\n");
        QTest::newRow("key appended after last line without newline") << QByteArray("[A]\nx=1") << "A"
                                                                      << "k"
                                                                      << "v" << QByteArray("[A]\nx=1\nk=v\n");
        QTest::newRow("latin-1 line kept, utf-8 value written") << QByteArray("[A]\nn=Mar\xed"
                                                                              "a\n")
                                                                << "A"
                                                                << "u" << QString::fromUtf8("Peña")
                                                                << QByteArray("[A]\nn=Mar\xed"
                                                                              "a\nu=Pe\xc3\xb1"
                                                                              "a\n");
        QTest::newRow("lone CR ends the last line")
            << QByteArray("[Conexion]\r\nServidor=mi.servidor\r") << "ConexionAna"
            << "Usuario"
            << "A0870001"
            << QByteArray("[Conexion]\r\nServidor=mi.servidor\r[ConexionAna]\r\nUsuario=A0870001\r\n");
        QTest::newRow("lone CR file, new key") << QByteArray("[A]\rx=1\r[B]\ry=2") << "A"
                                               << "z"
                                               << "3" << QByteArray("[A]\rx=1\rz=3\r[B]\ry=2");
        QTest::newRow("latin-1 name, utf-8 value written in its line")
            << QByteArray("[A]\nCl\xe1ve=x\n") << "A" << QString::fromUtf8("Cláve")
            << QString::fromUtf8("Peña")
            << QByteArray("[A]\nCl\xe1ve=Pe\xc3\xb1"
                          "a\n");
        QTest::newRow("byte-order mark opening the file kept")
            << QByteArray("\xEF\xBB\xBF[Conexion]\nServidor=x\n") << "Conexion"
            << "Servidor"
            << "y" << QByteArray("\xEF\xBB\xBF[Conexion]\nServidor=y\n");
        QTest::newRow("byte-order mark within a name")
            << QByteArray("[A]\nx=1\n") << "A" << QChar(0xFEFF) + QStringLiteral("k") << "v"
            << QByteArray("[A]\nx=1\n\xEF\xBB\xBFk=v\n");
        QTest::newRow("lone CR file, replaced value") << QByteArray("[A]\rx=1\ry=2\r") << "A"
                                                      << "x"
                                                      << "9" << QByteArray("[A]\rx=9\ry=2\r");
    }

    void writeEditsInPlace()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, after);
        if (before != "<missing>")
            setContents(m_file, before);
        IniFile::write(m_file, section, key, value);
        QCOMPARE(contents(m_file), after);
        QCOMPARE(IniFile::read(m_file, section, key).value_or(QStringLiteral("<none>")), value);
    }

    // Whatever the line ends, a write changes one value or adds lines: every
    // other value reads as before and no other byte of the file changes.
    void writeKeepsEveryOtherLine_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");

        struct Endings {
            const char* name;
            QByteArray line;
            QByteArray last;
        };
        const QList<Endings> endings = {{"LF", "\n", "\n"},
                                        {"CRLF", "\r\n", "\r\n"},
                                        {"CR", "\r", "\r"},
                                        {"LF, last unterminated", "\n", ""},
                                        {"CRLF, last unterminated", "\r\n", ""},
                                        {"CR, last unterminated", "\r", ""},
                                        {"CRLF, last CR", "\r\n", "\r"},
                                        {"LF, last CR", "\n", "\r"}};
        // A value replaced, a key added to a section, a section added.
        const QList<std::pair<QString, QString>> writes = {
            {"ConexionAna", "Usuario"}, {"Conexion", "Otro"}, {"ConexionLuis", "Usuario"}};
        for (const Endings& e : endings) {
            for (const auto& [section, key] : writes) {
                QTest::addRow("%s, %s/%s", e.name, qPrintable(section), qPrintable(key))
                    << twoSections(e.line, e.last) << section << key;
            }
        }
    }

    void writeKeepsEveryOtherLine()
    {
        QFETCH(QByteArray, before);
        QFETCH(QString, section);
        QFETCH(QString, key);
        setContents(m_file, before);
        IniFile::write(m_file, section, key, QStringLiteral("B0010002"));
        QCOMPARE(IniFile::read(m_file, section, key), std::optional<QString>(QStringLiteral("B0010002")));
        for (const Setting& other : twoSectionValues) {
            if (other.section != section || other.key != key)
                QCOMPARE(IniFile::read(m_file, other.section, other.key),
                         std::optional<QString>(other.value));
        }
        const QByteArray removed = removedBytes(before, contents(m_file));
        QVERIFY2(!removed.contains('\n') && !removed.contains('\r'), removed.constData());
    }

    void readCutsLongValuesAndSeesHandEdits()
    {
        setContents(m_file, "[S]\nk=" + QByteArray(3000, 'x') + "\n");
        QCOMPARE(IniFile::read(m_file, QStringLiteral("s"), QStringLiteral("K"))->size(), 2047);
        setContents(m_file, "[S]\nk=edited\n");
        QCOMPARE(*IniFile::read(m_file, QStringLiteral("S"), QStringLiteral("k")), QStringLiteral("edited"));
        QVERIFY(!IniFile::read(m_file, QStringLiteral("S"), QStringLiteral("other")));
        QVERIFY(!IniFile::read(m_dir.filePath(QStringLiteral("nothing.ini")), QStringLiteral("S"),
                               QStringLiteral("k")));
    }

    void textSettings()
    {
        const QString user = QStringLiteral("ConexionMaria");
        // A missing key is written with the default, then read.
        QCOMPARE(LeerCreandoIni("S", m_file, user, "Usuario", QString()).toString(), QString());
        QCOMPARE(contents(m_file), QByteArray("[ConexionMaria]\nUsuario=\n"));
        // An empty stored value gives the default and leaves the file alone.
        QCOMPARE(LeerCreandoIni("S", m_file, user, "Usuario", QStringLiteral("dflt")).toString(),
                 QStringLiteral("dflt"));
        QCOMPARE(contents(m_file), QByteArray("[ConexionMaria]\nUsuario=\n"));
        // A stored value wins, found in any letter case.
        GrabarIni("S", m_file, user, "Usuario", QStringLiteral("A0870001"));
        QCOMPARE(LeerCreandoIni("S", m_file, "CONEXIONMARIA", "USUARIO", QStringLiteral("x")).toString(),
                 QStringLiteral("A0870001"));
    }

    void emptyUserNameSharesTheConexionSection()
    {
        LeerCreandoIni("S", m_file, "Conexion" + QString(), "Usuario", QString());
        LeerCreandoIni("S", m_file, "Conexion", "Servidor", QString());
        GrabarIni("S", m_file, "Conexion", "Usuario", QStringLiteral("B001"));
        QCOMPARE(contents(m_file), QByteArray("[Conexion]\nUsuario=B001\nServidor=\n"));
    }

    void emptyNamesReturnTheDefaultUntouched_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::newRow("file") << ""
                              << "S"
                              << "k";
        QTest::newRow("section") << "f"
                                 << ""
                                 << "k";
        QTest::newRow("key") << "f"
                             << "S"
                             << "";
    }

    void emptyNamesReturnTheDefaultUntouched()
    {
        QFETCH(QString, file);
        QFETCH(QString, section);
        QFETCH(QString, key);
        const QString path = file.isEmpty() ? QString() : m_file;
        QCOMPARE(LeerCreandoIni("I", path, section, key, QStringLiteral("not a number")),
                 QVariant(QStringLiteral("not a number")));
        QVERIFY(!QFile::exists(m_file));
    }

    // Every type code: what is written, and what reads back.
    void typeCodesRoundTrip_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QVariant>("readBack");

        QTest::newRow("B") << "B" << QVariant(true) << QByteArray("True") << QVariant(true);
        QTest::newRow("D") << "D" << QVariant(QDate(2026, 2, 28)) << QByteArray("2026-02-28")
                           << QVariant(QDate(2026, 2, 28));
        QTest::newRow("I") << "I" << QVariant(-42) << QByteArray("-42") << QVariant(-42);
        QTest::newRow("I from text") << "I" << QVariant(QStringLiteral(" 17")) << QByteArray("17")
                                     << QVariant(17);
        QTest::newRow("S") << "S" << QVariant(QStringLiteral("a b")) << QByteArray("a b")
                           << QVariant(QStringLiteral("a b"));
        QTest::newRow("F") << "F" << QVariant(2.5) << QByteArray("2.5") << QVariant(2.5);
        QTest::newRow("other") << "X" << QVariant(1) << QByteArray() << QVariant();
    }

    void typeCodesRoundTrip()
    {
        QFETCH(QString, code);
        QFETCH(QVariant, value);
        QFETCH(QByteArray, stored);
        QFETCH(QVariant, readBack);
        // The creating read stores every known kind, "F" included.
        QCOMPARE(LeerCreandoIni(code, m_file, "S", "k", value), readBack);
        if (stored.isEmpty())
            QVERIFY(!QFile::exists(m_file));
        else
            QCOMPARE(contents(m_file), "[S]\nk=" + stored + "\n");

        // GrabarIni writes every kind but "F" and unknown codes.
        QFile::remove(m_file);
        GrabarIni(code, m_file, "S", "k", value);
        QCOMPARE(QFile::exists(m_file), code != u"F" && code != u"X");
    }

    void unconvertibleValuesRaise()
    {
        QCOMPARE(errorOf([&] { LeerCreandoIni("I", m_file, "S", "k", QStringLiteral("abc")); }),
                 QStringLiteral("'abc' no es un valor entero válido"));
        QVERIFY(!QFile::exists(m_file));
        QCOMPARE(errorOf([&] { GrabarIni("D", m_file, "S", "k", QStringLiteral("yesterday")); }),
                 QStringLiteral("'yesterday' no es un valor de fecha válido"));
        setContents(m_file, "[S]\nk=12x\n");
        QCOMPARE(errorOf([&] { LeerCreandoIni("I", m_file, "S", "k", 0); }),
                 QStringLiteral("'12x' no es un valor entero válido"));
        QVERIFY(!errorOf([&] { GrabarIni("S", m_file, "S", "k", QStringLiteral("two\nlines")); }).isEmpty());
        QCOMPARE(contents(m_file), QByteArray("[S]\nk=12x\n"));
    }

    void refusedWritesSayUnableToWrite()
    {
        setContents(m_file, "[S]\nk=1\n");
        QFile::setPermissions(m_file, QFile::ReadOwner | QFile::ReadGroup);
        QCOMPARE(errorOf([&] { GrabarIni("S", m_file, "S", "k", QStringLiteral("2")); }),
                 QStringLiteral("Unable to write to %1").arg(m_file));
        QCOMPARE(contents(m_file), QByteArray("[S]\nk=1\n"));
        QFile::setPermissions(m_file, QFile::ReadOwner | QFile::WriteOwner);

        QTemporaryDir locked;
        const QString inLocked = locked.filePath(QStringLiteral("t.ini"));
        QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::ExeOwner);
        QCOMPARE(errorOf([&] { LeerCreandoIni("S", inLocked, "S", "k", QString()); }),
                 QStringLiteral("Unable to write to %1").arg(inLocked));
        QVERIFY(!QFile::exists(inLocked));
        QFile::setPermissions(locked.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void writeFollowsLinksAndKeepsPermissions()
    {
        const QString target = m_dir.filePath(QStringLiteral("real.ini"));
        setContents(target, "[S]\nk=1\n");
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        QFile::remove(m_file);
        QVERIFY(QFile::link(target, m_file));
        GrabarIni("S", m_file, "S", "k", QStringLiteral("2"));
        QVERIFY(QFileInfo(m_file).isSymLink());
        QCOMPARE(contents(target), QByteArray("[S]\nk=2\n"));
        const auto ownerGroupOther = QFile::permissions(target) & QFileDevice::Permissions(0x7077);
        QCOMPARE(ownerGroupOther, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        QFile::remove(m_file);
        QFile::remove(target);
    }

    void writableFileInLockedFolderIsWrittenInPlace()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("t.ini"));
        setContents(path, "[S]\nk=1\n");
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::ExeOwner);
        GrabarIni("S", path, "S", "k", QStringLiteral("2"));
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(contents(path), QByteArray("[S]\nk=2\n"));
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
