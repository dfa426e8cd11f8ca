/*
 * Checks where an installed client keeps its settings and documents, and which files stand behind
 * the user's settings. The program path and the system settings file are pointed into a temporary
 * folder through AppPaths' testing hooks. init empties the program folder, removes the user's and
 * the system's files and sets both hooks; cleanup gives write access back and clears every hook,
 * so each slot starts alike. Most slots write the layers they need, make the folder read-only,
 * read Servidor through the creating read, and then check both the value and what each file holds
 * afterwards. The last slots run the command-line login check against a TestServer that only the
 * system file names.
 */
#include "TestHelpers.h"
#include "TestServer.h"
#include "app/AppPaths.h"
#include "app/LoginCheck.h"
#include "app/Settings.h"
#include "app/SettingsDefaults.h"
#include "app/SystemHelpers.h"
#include "login/PantClave.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace TestHelpers;

namespace {

// One address for the whole run. Each login-check slot starts its own TestServer on it, and that
// server is gone when its slot returns, so two servers never hold it at once.
const QString Address = TestServer::uniqueAddress();

// The per-user section name: "Conexion" followed by the name ObtenerNombreUsuario gives, in
// brackets. For a user named pepe it would be "[Conexionpepe]". It lets anyKeyFallsBackToTheSystem
// put a user's own section into the system file.
QByteArray userSection()
{
    return "[Conexion" + ObtenerNombreUsuario().toUtf8() + "]";
}

// The per-user settings file under the generic config location. The client uses it instead of the
// file beside the program once the program folder is read-only or is a system folder.
QString userConfigFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/tamarel.ini");
}

// The documents folder under the generic data location. It keeps the trailing slash because
// documentsFolder's result is compared with it as a plain string.
QString userDocuments()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/tamarel/Documentos/");
}

// Reads Conexion/Servidor as a string from whatever settingsFile resolves to at the moment of the
// call, so changing the folder's permissions between calls moves the read. An absent key gives the
// empty default and, as the slots check, is written into that file with an empty value.
QString readServidor()
{
    return LeerCreandoIni(QStringLiteral("S"), AppPaths::settingsFile(), QStringLiteral("Conexion"),
                          QStringLiteral("Servidor"), QString())
        .toString();
}

} // namespace

// How an installed client finds its files and the administrator's settings:
// the rules run here with a program path of the test's choosing, so that a
// read-only program folder and a system-wide settings file can be tried
// without touching /usr or /etc.
class TestInstall : public QObject {
    Q_OBJECT

private:
    // One folder for the whole run; init clears what each slot leaves in it instead of making a
    // new one.
    QTemporaryDir m_dir;
    // The folder whose write bits decide whether the client keeps its files beside the program.
    QString m_programFolder;
    // Only handed to AppPaths; no file is ever made at this path. The rules go by the folder, and
    // several slots check that the folder stays empty.
    QString m_program;
    // Stands for the system-wide settings file. brokenSystemFileIsSkipped points it elsewhere for
    // each row, and init sets it back.
    QString m_systemFile;

    // Read-only gives read and execute to owner, group and others, and write to no one; writable
    // gives the owner alone read, write and execute. Entries inside the folder can only be removed
    // while it is writable, which is why init and cleanup both call this with false first.
    void makeProgramFolderReadOnly(bool readOnly)
    {
        QFile::setPermissions(m_programFolder, readOnly
                                                   ? QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                         QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther
                                                   : QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_programFolder = m_dir.filePath(QStringLiteral("bin"));
        // A slot that failed while the folder was read-only leaves it so, and the removal below
        // would then leave its files behind. On the first run the folder does not exist yet, and
        // the call changes nothing.
        makeProgramFolderReadOnly(false);
        // Removes what the previous slot wrote, since several slots check that the folder holds
        // nothing but what they put there.
        QDir(m_programFolder).removeRecursively();
        QVERIFY(QDir().mkpath(m_programFolder));
        m_program = m_programFolder + QStringLiteral("/tamarel");
        m_systemFile = m_dir.filePath(QStringLiteral("etc-tamarel.ini"));
        // The system file and the user's file are written only by the slots that need them; one
        // left over would change which layer answers a read.
        QFile::remove(m_systemFile);
        QFile::remove(userConfigFile());
        // From here AppPaths derives every path from this program path and this system file, until
        // cleanup clears both.
        AppPaths::setProgramPathForTesting(m_program);
        AppPaths::setSystemSettingsFileForTesting(m_systemFile);
    }

    // Also clears the settings-file hook, which only testSettingsSeeNoSystemFile sets, so it
    // cannot reach the next slot.
    void cleanup()
    {
        makeProgramFolderReadOnly(false);
        AppPaths::setProgramPathForTesting(QString());
        AppPaths::setSystemSettingsFileForTesting(QString());
        AppPaths::setSettingsFileForTesting(QString());
    }

    void besideAWritableProgram()
    {
        // With the folder writable, the settings file and the documents folder sit beside the
        // program.
        QCOMPARE(AppPaths::settingsFile(), m_programFolder + QStringLiteral("/tamarel.ini"));
        QCOMPARE(AppPaths::documentsFolder(), m_programFolder + QStringLiteral("/Documentos/"));
        // The file beside the program is the user's own; the system file
        // alone stands behind it.
        QCOMPARE(AppPaths::settingsDefaultFiles(), QStringList{m_systemFile});
        // Nothing holds Servidor yet, so the creating read returns the empty default.
        QCOMPARE(readServidor(), QString());
        // The same read has written the section with an empty key into the file beside the
        // program.
        QCOMPARE(contents(m_programFolder + QStringLiteral("/tamarel.ini")),
                 QByteArray("[Conexion]\nServidor=\n"));
        // The per-user file is not touched while the folder is writable.
        QVERIFY(!QFile::exists(userConfigFile()));
    }

    // Read-only for root too: the folder's write bits decide, as for the
    // settings writer.
    void readOnlyProgramFolderUsesTheXdgFolders()
    {
        // From here no new file can be made in the program folder, so both paths move to the
        // per-user locations.
        makeProgramFolderReadOnly(true);
        QCOMPARE(AppPaths::settingsFile(), userConfigFile());
        QCOMPARE(AppPaths::documentsFolder(), userDocuments());
        // The order is the lookup order: the file beside the read-only program is consulted before
        // the system file.
        QCOMPARE(AppPaths::settingsDefaultFiles(),
                 (QStringList{m_programFolder + QStringLiteral("/tamarel.ini"), m_systemFile}));
        QCOMPARE(readServidor(), QString());
        // The creating read writes the missing key into the user's file, not beside the program.
        QCOMPARE(contents(userConfigFile()), QByteArray("[Conexion]\nServidor=\n"));
        // NoDotAndDotDot leaves out "." and "..", so an empty list means nothing was written
        // beside the program.
        QCOMPARE(QDir(m_programFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    // A program in the system's program folder never writes beside itself,
    // even where it could (root in /usr/bin).
    void systemProgramFolderUsesTheXdgFolders_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("/usr/bin") << "/usr/bin/tamarel";
        // The installed program folder comes from the build as TAMAREL_INSTALL_BINDIR, so this row
        // follows wherever the package installs.
        QTest::newRow("installed bindir") << QStringLiteral(TAMAREL_INSTALL_BINDIR "/tamarel");
    }

    void systemProgramFolderUsesTheXdgFolders()
    {
        QFETCH(QString, program);
        // Replaces the temporary program path set by init; these folders are never made or
        // written.
        AppPaths::setProgramPathForTesting(program);
        QCOMPARE(AppPaths::settingsFile(), userConfigFile());
        QCOMPARE(AppPaths::documentsFolder(), userDocuments());
        // keepsFilesBeside takes the folder, not the program, and says no for these folders
        // whatever the test's own process may write there.
        QVERIFY(!AppPaths::keepsFilesBeside(QFileInfo(program).path()));
    }

    // Which value the client uses: the user's own non-empty value, else the
    // file beside a read-only program, else the system file. The user's file
    // keeps only what the creating read writes.
    void valueLayers_data()
    {
        // Empty bytes in one of the three file columns mean that file is not written at all.
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("beside");
        QTest::addColumn<QByteArray>("system");
        QTest::addColumn<QString>("servidor");
        // What the user's file holds after the read: the creating read adds only an empty key,
        // never a value found in another layer.
        QTest::addColumn<QByteArray>("userAfter");

        const QByteArray sys = "[Conexion]\nServidor=sistema.example\n";
        // With no layer holding the key, the read gives "" and writes only the empty key.
        QTest::newRow("nothing anywhere")
            << QByteArray() << QByteArray() << QByteArray() << "" << QByteArray("[Conexion]\nServidor=\n");
        QTest::newRow("system file, no user file") << QByteArray() << QByteArray() << sys << "sistema.example"
                                                   << QByteArray("[Conexion]\nServidor=\n");
        // An empty value in the user's file does not hide the system's value.
        QTest::newRow("system file, user's empty value")
            << QByteArray("[Conexion]\nServidor=\n") << QByteArray() << sys << "sistema.example"
            << QByteArray("[Conexion]\nServidor=\n");
        QTest::newRow("user's value wins")
            << QByteArray("[Conexion]\nServidor=mio.example\n") << QByteArray() << sys << "mio.example"
            << QByteArray("[Conexion]\nServidor=mio.example\n");
        // The section and key are written here in other letter cases, so the file beside the
        // program is matched regardless of case; its value comes before the system's.
        QTest::newRow("beside the program before the system")
            << QByteArray() << QByteArray("[conexion]\nSERVIDOR=junto.example\n") << sys << "junto.example"
            << QByteArray("[Conexion]\nServidor=\n");
        // An empty value beside the program falls through to the system file, as an empty user
        // value does.
        QTest::newRow("empty beside, system fills in")
            << QByteArray() << QByteArray("[Conexion]\nServidor=\n") << sys << "sistema.example"
            << QByteArray("[Conexion]\nServidor=\n");
        // Servidor under another section and a comment line do not count, so the read finds
        // nothing.
        QTest::newRow("system file with other keys only")
            << QByteArray() << QByteArray() << QByteArray("; for every user\n[Otra]\nServidor=no\n") << ""
            << QByteArray("[Conexion]\nServidor=\n");
    }

    void valueLayers()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, beside);
        QFETCH(QByteArray, system);
        QFETCH(QString, servidor);
        QFETCH(QByteArray, userAfter);
        // Written while the folder is still writable; after the next line no file could be made
        // there.
        if (!beside.isEmpty())
            setContents(m_programFolder + QStringLiteral("/tamarel.ini"), beside);
        makeProgramFolderReadOnly(true);
        // The user's file lies outside the program folder, so it can be written after the folder
        // goes read-only.
        if (!user.isEmpty())
            setContents(userConfigFile(), user);
        if (!system.isEmpty())
            setContents(m_systemFile, system);
        // Taken before the read, so that the last comparison can show the read leaves the file
        // beside the program as it was. contents gives "<missing>" for an absent file, and both
        // comparisons below rely on that.
        const QByteArray besideBefore = contents(m_programFolder + QStringLiteral("/tamarel.ini"));

        QCOMPARE(readServidor(), servidor);
        QCOMPARE(contents(userConfigFile()), userAfter);
        // An absent system file reads back as "<missing>"; a present one must keep exactly the
        // bytes written.
        QCOMPARE(contents(m_systemFile), system.isEmpty() ? QByteArray("<missing>") : system);
        QCOMPARE(contents(m_programFolder + QStringLiteral("/tamarel.ini")), besideBefore);
    }

    // Any section and key, and every type code, come through the same lookup.
    void anyKeyFallsBackToTheSystem()
    {
        // Read-only, so settingsFile is the user's file, the one file that takes the system's
        // values.
        makeProgramFolderReadOnly(true);
        // Strings under Conexion, a per-user section and a number in another section, all held by
        // the system file only.
        setContents(m_systemFile, "[Conexion]\nHuella=AB:CD\nCifrado=Si\n" + userSection() +
                                      "\nUsuario=A0870001\n[Ajustes]\nTamano=12\n");
        const QString file = AppPaths::settingsFile();
        QCOMPARE(LeerCreandoIni("S", file, "Conexion", "Huella", QString()).toString(),
                 QStringLiteral("AB:CD"));
        // A lower-case section and key still find Cifrado under Conexion.
        QCOMPARE(LeerCreandoIni("S", file, "conexion", "cifrado", QString()).toString(),
                 QStringLiteral("Si"));
        QCOMPARE(LeerCreandoIni("S", file, QStringLiteral("Conexion") + ObtenerNombreUsuario(), "Usuario",
                                QString())
                     .toString(),
                 QStringLiteral("A0870001"));
        // The "I" type code gives the value as an int, so the result compares equal to
        // QVariant(12), not to the string "12".
        QCOMPARE(LeerCreandoIni("I", file, "Ajustes", "Tamano", 0), QVariant(12));
        // Another file than the user's own never takes the system's values.
        const QString other = m_dir.filePath(QStringLiteral("other.ini"));
        // Any earlier run's file is removed, so an empty result can only come from the lookup not
        // consulting the system file for this path.
        QFile::remove(other);
        QCOMPARE(LeerCreandoIni("S", other, "Conexion", "Huella", QString()).toString(), QString());
    }

    // A broken system file is skipped with one line on standard error; the
    // user's settings still work and nothing is written to it.
    void brokenSystemFileIsSkipped_data()
    {
        // Each row gives the system file's bytes, whether the path is made a folder instead, and a
        // piece of the reason the warning must carry.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("problem");
        // The length is given so that the bytes after the NUL are kept; the plain C-string
        // constructor would stop at it.
        QTest::newRow("binary") << QByteArray("[Conexion]\nServidor=a\0b\n", 23) << false << "binary data";
        QTest::newRow("key before any section") << QByteArray("Servidor=x\n[Conexion]\nServidor=y\n") << false
                                                << "line 1 holds a key before any [section]";
        QTest::newRow("stray text") << QByteArray("[Conexion]\nServidor=x\nhello there\n") << false
                                    << "line 3 is neither a section";
        QTest::newRow("unclosed section")
            << QByteArray("[Conexion\nServidor=x\n") << false << "line 1 opens a section";
        // 22 bytes of valid text and a ";" come before MaxFileSize bytes of 'x', so the file is
        // MaxFileSize + 23 bytes, past the limit.
        QTest::newRow("too large") << "[Conexion]\nServidor=x\n;" +
                                          QByteArray(SettingsDefaults::MaxFileSize, 'x')
                                   << false << "larger than";
        // No bytes are written in this row: the path is made a folder instead.
        QTest::newRow("a folder") << QByteArray() << true << "not a file";
    }

    void brokenSystemFileIsSkipped()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, folder);
        QFETCH(QString, problem);
        // Read-only, so the user's file is read and the system file stands behind it.
        makeProgramFolderReadOnly(true);
        // Each row its own path: a file's problem is told once per run.
        m_systemFile = m_dir.filePath(QStringLiteral("broken-%1.ini")
                                          .arg(QString::fromLatin1(QTest::currentDataTag()))
                                          .replace(u' ', u'-'));
        AppPaths::setSystemSettingsFileForTesting(m_systemFile);
        // A folder at the path, for the "not a file" row.
        if (folder)
            QVERIFY(QDir().mkpath(m_systemFile));
        else
            setContents(m_systemFile, bytes);
        // The pattern needs the start of the message, the escaped path, any text, then the escaped
        // problem. It has no anchor at the end, so the problem only has to be a piece of the
        // message. It is registered before the reads that print the warning.
        QTest::ignoreMessage(
            QtWarningMsg, QRegularExpression(QStringLiteral("^tamarel: skipping the settings file ") +
                                             QRegularExpression::escape(m_systemFile) +
                                             QStringLiteral(": .*") + QRegularExpression::escape(problem)));
        // The broken file gives no value, and the read still answers.
        QCOMPARE(readServidor(), QString());
        QCOMPARE(readServidor(), QString()); // told once, not again
        // The user's file still gets its empty key, so the user's settings keep working.
        QCOMPARE(contents(userConfigFile()), QByteArray("[Conexion]\nServidor=\n"));
        // The broken file keeps exactly the bytes written: nothing is written to it.
        if (!folder)
            QCOMPARE(contents(m_systemFile), bytes);
    }

    void wellFormedFilesPass_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // An empty file is well formed.
        QTest::newRow("empty") << QByteArray();
        // Comment lines starting with ";" and "#", a blank line and spaces around key and value
        // are all accepted.
        QTest::newRow("comments and blanks") << QByteArray("; a\n# b\n\n[Conexion]\n  Servidor = x  \n");
        QTest::newRow("windows line ends") << QByteArray("[Conexion]\r\nServidor=x\r\n");
        // The literal is split after \xed so that the "a" is not read as another hex digit of the
        // escape. \xed is a Latin-1 byte that is not valid UTF-8 on its own.
        QTest::newRow("latin-1") << QByteArray("[Conexion]\nNombre=Mar\xed"
                                               "a\n");
        QTest::newRow("empty value") << QByteArray("[Conexion]\nServidor=\n");
    }

    void wellFormedFilesPass()
    {
        QFETCH(QByteArray, bytes);
        setContents(m_systemFile, bytes);
        // Calls the validator directly: an empty string means no problem, the same check whose
        // failures make a file skipped.
        QCOMPARE(SettingsDefaults::problemWith(m_systemFile), QString());
    }

    // The system file lies where the install puts it: /etc with the package.
    void systemFileIsTheInstalledOne()
    {
        // Without the hook, the path comes from TAMAREL_INSTALL_SYSCONFDIR, set at build time.
        AppPaths::setSystemSettingsFileForTesting(QString());
        QCOMPARE(AppPaths::systemSettingsFile(),
                 QStringLiteral(TAMAREL_INSTALL_SYSCONFDIR "/tamarel/tamarel.ini"));
        // Even for a program in /usr/bin, the file beside it is looked up before the system file,
        // though the settings themselves go to the user's file.
        AppPaths::setProgramPathForTesting(QStringLiteral("/usr/bin/tamarel"));
        QCOMPARE(AppPaths::settingsDefaultFiles(),
                 (QStringList{QStringLiteral("/usr/bin/tamarel.ini"), AppPaths::systemSettingsFile()}));
    }

    // Tests that set their own settings file see no system file but the one
    // they set, so that a machine's /etc never leaks into a test.
    void testSettingsSeeNoSystemFile()
    {
        // With a settings file set and the system hook cleared, no default file is listed at all,
        // not even the installed system file.
        AppPaths::setSystemSettingsFileForTesting(QString());
        AppPaths::setSettingsFileForTesting(m_dir.filePath(QStringLiteral("own.ini")));
        QCOMPARE(AppPaths::settingsDefaultFiles(), QStringList());
        // Setting the hook again lists exactly that file; while a settings file is set, no file
        // beside the program is listed.
        AppPaths::setSystemSettingsFileForTesting(m_systemFile);
        QCOMPARE(AppPaths::settingsDefaultFiles(), QStringList{m_systemFile});
    }

    // The installed client's check signs in through the login window's own
    // steps, with the server that only the system file names, and leaves the
    // user's own files as they were.
    void loginCheckSignsInWithTheSystemServer_data()
    {
        QTest::addColumn<QByteArray>("userSettings");
        QTest::newRow("no settings of the user's") << QByteArray();
        // A user's file with a comment and an empty value, to show that the check leaves even a
        // file it could fill in as it was.
        QTest::newRow("settings of the user's") << QByteArray("; mine\n[Conexion]\nServidor=\n");
    }

    void loginCheckSignsInWithTheSystemServer()
    {
        QFETCH(QByteArray, userSettings);
        // The server exists only in this slot; its destructor ends it when the slot returns.
        TestServer server(Address);
        server.addCommunity(87);
        server.addMailbox(QStringLiteral("A0870001"), QStringLiteral("secreto1"), QStringLiteral("María"));
        // One publication for the mailbox, which the check's output reports as a mailbox holding 1
        // message.
        server.publish(QStringLiteral("A0870001"), QStringLiteral("Junta"));
        server.start();
        // Read-only, so settings are looked up in the user's file and the system file, never
        // beside the program.
        makeProgramFolderReadOnly(true);
        // Only the system file names the server; a user's file, where written, holds an empty
        // value.
        setContents(m_systemFile, "[Conexion]\nServidor=" + Address.toUtf8() + "\n");
        if (!userSettings.isEmpty())
            setContents(userConfigFile(), userSettings);
        // Removed so that its absence afterwards shows the check writes no receipt.
        QFile::remove(AppPaths::receiptsFile());

        // The check reads the mailbox code and then the password, one line each.
        QByteArray in("A0870001\nsecreto1\n");
        QString printed;
        QTextStream input(&in);
        QTextStream output(&printed);
        // 0 means the sign-in succeeded.
        QCOMPARE(runLoginCheck(input, output), 0);
        // QTextStream buffers its output; flushing puts everything into printed before it is
        // searched.
        output.flush();
        QVERIFY2(printed.contains(QStringLiteral("accepted by ") + Address +
                                  QStringLiteral("-9087; the mailbox holds 1 messages")),
                 qPrintable(printed));
        // Only journal entries of reason 4 are counted, and exactly one is expected, so the
        // check's sign-in is recorded once.
        msgserver::JournalFilter logins;
        logins.reason = 4;
        QCOMPARE(server.journal(logins).size(), 1);
        // The login is recorded; the user's settings and receipts are untouched.
        if (userSettings.isEmpty())
            QVERIFY(!QFile::exists(userConfigFile()));
        else
            QCOMPARE(contents(userConfigFile()), userSettings);
        QVERIFY(!QFile::exists(AppPaths::receiptsFile()));
        QCOMPARE(QDir(m_programFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    void loginCheckTellsAFailure_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<bool>("serverUp");
        QTest::addColumn<QString>("told");
        // The right code with a wrong password.
        QTest::newRow("wrong password") << QByteArray("A0870001\nmala\n") << true << "not accepted";
        // With the server never started, the client's own connection error is what the check
        // prints.
        QTest::newRow("no server") << QByteArray("A0870001\nsecreto1\n") << false
                                   << "Shown: No fue posible conectar";
        // Empty input, so neither a code nor a password is read.
        QTest::newRow("nothing typed") << QByteArray() << true << "Give the mailbox code and the password";
    }

    void loginCheckTellsAFailure()
    {
        QFETCH(QByteArray, typed);
        QFETCH(bool, serverUp);
        QFETCH(QString, told);
        TestServer server(Address);
        server.addCommunity(87);
        server.addMailbox(QStringLiteral("A0870001"), QStringLiteral("secreto1"));
        // With serverUp false, nobody listens at the address.
        if (serverUp)
            server.start();
        // The folder stays writable here; besideAWritableProgram shows the system file still
        // stands behind the settings, so the server is found the same way.
        setContents(m_systemFile, "[Conexion]\nServidor=" + Address.toUtf8() + "\n");
        QString printed;
        QTextStream input(&typed);
        QTextStream output(&printed);
        // 1 for every kind of failure in the rows.
        QCOMPARE(runLoginCheck(input, output), 1);
        output.flush();
        QVERIFY2(printed.contains(told), qPrintable(printed));
    }

    void loginCheckIsTheOnlyOption()
    {
        // Writable char arrays, because wantsLoginCheck takes argv as char**.
        char program[] = "tamarel";
        char check[] = "--check-login";
        char other[] = "--other";
        char* justCheck[] = {program, check};
        char* more[] = {program, check, other};
        char* none[] = {program};
        // Only the program name followed by exactly --check-login asks for the check; an extra
        // argument or none at all does not.
        QVERIFY(wantsLoginCheck(2, justCheck));
        QVERIFY(!wantsLoginCheck(3, more));
        QVERIFY(!wantsLoginCheck(1, none));
    }
};

QTEST_MAIN(TestInstall)
#include "tst_install.moc"
