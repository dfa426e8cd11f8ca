#include "mainwindow/PantPrincipal.h"

TPtPrincipal* PtPrincipal = nullptr;

TPtPrincipal::TPtPrincipal(QWidget* parent) : QMainWindow(parent) {}
