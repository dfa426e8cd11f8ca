#include "app/ClientMain.h"

#include "app/StartupSequence.h"
#include "login/PantClave.h"
#include "mainwindow/PantPrincipal.h"
#include "server/ClientModuleUnit1.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>
#include <memory>

void prepareApplication()
{
    static QPointer<QTranslator> qtTexts;
    if (qtTexts)
        return;
    qtTexts = new QTranslator(qApp);
    // Debian's qt6-translations-l10n; without it the platform speaks English.
    if (qtTexts->load(QStringLiteral("qtbase_es"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTexts);
}

int runClient()
{
    // The title "Tamarel" is the caption of the message boxes only: a display
    // name would make Qt append it to every window title.
    prepareApplication();
    // The login dialog closing must not end the program; only the main
    // window's closing does.
    QApplication::setQuitOnLastWindowClosed(false);
    LoginCorrecto = false;

    std::unique_ptr<TClientModule1> dataModule;
    std::unique_ptr<TPtClave> loginWindow;
    std::unique_ptr<TPtPrincipal> mainWindow;

    StartupSteps steps;
    steps.createDataModule = [&] {
        dataModule = std::make_unique<TClientModule1>();
        ClientModule1 = dataModule.get();
    };
    steps.createLoginWindow = [&] {
        loginWindow = std::make_unique<TPtClave>();
        PtClave = loginWindow.get();
    };
    steps.showLoginModal = [&] {
        loginWindow->exec();
    };
    steps.loginAccepted = [] {
        return LoginCorrecto;
    };
    steps.destroyLoginWindow = [&] {
        loginWindow.reset();
        PtClave = nullptr;
    };
    steps.createMainWindow = [&] {
        mainWindow = std::make_unique<TPtPrincipal>();
        PtPrincipal = mainWindow.get();
        mainWindow->show();
    };
    steps.runEventLoop = [&] {
        QApplication::setQuitOnLastWindowClosed(true);
        return QApplication::exec();
    };
    const int exitCode = runStartup(steps);

    // Windows first, the data module (and with it the connection) last.
    mainWindow.reset();
    PtPrincipal = nullptr;
    loginWindow.reset();
    PtClave = nullptr;
    dataModule.reset();
    ClientModule1 = nullptr;
    return exitCode;
}
