#pragma once

// The client's start-up: data module, login dialog and, after an accepted
// login, the main window and the event loop. Needs a QApplication. Returns
// the exit code.
int runClient();
