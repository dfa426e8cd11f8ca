/*
 * Signs in without a person at the keyboard, using the same windows the program uses.
 * CapturedBoxes replaces every message box with a recorded text while it lives. runLoginCheck
 * marks the user's files read-only and creates the data module, then presses the login window's OK
 * and, when nothing was shown, builds the main window to count the mailbox's messages. The module
 * is torn down, and only then is the outcome printed. The globals PtClave, PtPrincipal and
 * ClientModule1 point at the local objects only while they exist.
 */
#include "app/LoginCheck.h"

#include "app/AppPaths.h"
#include "app/MessageBoxes.h"
#include "login/PantClave.h"
#include "mainwindow/PantPrincipal.h"
#include "server/ClientModuleUnit1.h"

#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTextStream>
#include <cstring>
#include <memory>

namespace {

// Catches the boxes the windows would show, for printing instead.
class CapturedBoxes {
public:
    // The hook stays in place until the destructor removes it, so boxes are shown again after the
    // check.
    CapturedBoxes()
    {
        MessageBoxes::setHookForTesting([this](const MessageBoxes::Shown& s) { texts << s.text; });
    }
    ~CapturedBoxes() { MessageBoxes::setHookForTesting(nullptr); }
    QStringList texts;
};

// The login window's OK press with the given code and password.
bool signIn(const QString& code, const QString& password)
{
    // The window lives on the stack, so PtClave is cleared before it is destroyed at return.
    TPtClave login;
    PtClave = &login;
    login.EditUsuario->setText(code);
    login.EditClave->setText(password);
    login.OKBtn->click();
    PtClave = nullptr;
    // runLoginCheck sets LoginCorrecto to false first, so a true here comes from this click.
    return LoginCorrecto;
}

// The main window's creation step: the mailbox's data and messages.
int openMailbox()
{
    TPtPrincipal mainWindow;
    PtPrincipal = &mainWindow;
    // Counted right after the main window's construction has loaded the mailbox.
    const int messages = ClientModule1->ClientDataSetMensajes.recordCount();
    PtPrincipal = nullptr;
    return messages;
}

} // namespace

bool wantsLoginCheck(int argc, char** argv)
{
    // Only an exact single argument counts; any other command line runs the normal client.
    return argc == 2 && std::strcmp(argv[1], "--check-login") == 0;
}

int runLoginCheck(QTextStream& input, QTextStream& output)
{
    const QString code = input.readLine().trimmed();
    // The password is not trimmed, because its spaces may be part of it; the code is.
    const QString password = input.readLine();
    output << "Settings file: " << AppPaths::settingsFile() << "\n";
    if (code.isEmpty() || password.isEmpty()) {
        output << "Give the mailbox code and the password on standard input, one line each\n";
        return 1;
    }
    CapturedBoxes boxes;
    AppPaths::setUserFilesReadOnly(true);
    // Restores writing on every return path below.
    const auto writable = qScopeGuard([] { AppPaths::setUserFilesReadOnly(false); });
    LoginCorrecto = false;
    auto module = std::make_unique<TClientModule1>();
    ClientModule1 = module.get();
    const bool accepted = signIn(code, password);
    // Printed as "host-port" from the connection's parameters.
    const QString server = module->SQLConnection1.params().value(QStringLiteral("HostName")) + u'-' +
                           module->SQLConnection1.params().value(QStringLiteral("Port"));
    int messages = 0;
    // Any box shown during sign-in counts as a failure, and the mailbox is not opened.
    if (accepted && boxes.texts.isEmpty())
        messages = openMailbox();
    // The module goes before printing, and its global is cleared with it.
    module.reset();
    ClientModule1 = nullptr;

    for (const QString& text : std::as_const(boxes.texts))
        output << "Shown: " << QString(text).replace(u'\n', u' ') << "\n";
    if (!accepted) {
        output << "Login of " << code << " not accepted by " << server << "\n";
        return 1;
    }
    if (!boxes.texts.isEmpty()) {
        output << "Login of " << code << " accepted by " << server << ", but the mailbox did not open\n";
        return 1;
    }
    output << "Login of " << code << " accepted by " << server << "; the mailbox holds " << messages
           << " messages\n";
    return 0;
}
