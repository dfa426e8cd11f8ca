#include "app/StartupSequence.h"

int runStartup(const StartupSteps& steps)
{
    steps.createDataModule();
    steps.createLoginWindow();
    steps.showLoginModal();
    // Only the flag counts; the dialog's result code is not looked at.
    if (!steps.loginAccepted())
        return 0;
    steps.destroyLoginWindow();
    steps.createMainWindow();
    return steps.runEventLoop();
}
