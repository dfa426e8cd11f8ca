#pragma once

class QWidget;

// Paints the widget at once and waits until the window system has put it on
// the screen, without handling any event: no user input and no timer runs
// meanwhile. For indicators shown before and during blocking work, which
// would otherwise wait in the window system's queue until the work ends.
void paintNow(QWidget* widget);
