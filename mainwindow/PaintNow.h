#pragma once

#include <initializer_list>

class QWidget;

// Paints the widgets at once and waits until the window system has put them
// on the screen, without handling any event: no user input and no timer runs
// meanwhile. For indicators shown before and during blocking work, which
// would otherwise wait in the window system's queue until the work ends.
// Name each widget that was just shown: a repaint of its parent alone does
// not always paint a child shown in the same moment.
void paintNow(std::initializer_list<QWidget*> widgets);
