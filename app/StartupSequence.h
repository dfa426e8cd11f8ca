#pragma once

#include <functional>

// The program's entry sequence: data module, login dialog, and the main
// window only when the login was accepted. The steps are supplied by the
// caller so that the order and the decision can be tested on their own.
struct StartupSteps {
    std::function<void()> createDataModule;
    std::function<void()> createLoginWindow;
    std::function<void()> showLoginModal;
    std::function<bool()> loginAccepted;
    std::function<void()> destroyLoginWindow;
    std::function<void()> createMainWindow;
    std::function<int()> runEventLoop;
};

// Runs the sequence and returns the program's exit code.
int runStartup(const StartupSteps& steps);
