#pragma once

// What the program sets up once its QApplication exists, before any window:
// Qt's own Spanish texts, so that the platform's messages (a refused
// connection, a standard button) read in the program's language. Safe to
// call more than once.
void prepareApplication();

// The client's start-up: data module, login dialog and, after an accepted
// login, the main window and the event loop. Needs a QApplication. Returns
// the exit code.
int runClient();
