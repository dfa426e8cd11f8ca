#pragma once

class QTextStream;

// A check that an installed client can sign in, for administrators and CI:
// `tamarel --check-login` reads a mailbox code and a password from standard
// input (one line each, so that the password never shows in a process list),
// signs in through the login window's own steps with the settings the program
// would use, opens the mailbox the way the main window does, and prints what
// happened. Runs on any Qt platform, offscreen too. Returns 0 when the
// mailbox opened, 1 otherwise.
int runLoginCheck(QTextStream& input, QTextStream& output);

// Whether the command line asks for the check (the program's only option).
bool wantsLoginCheck(int argc, char** argv);
