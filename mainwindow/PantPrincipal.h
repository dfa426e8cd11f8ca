#pragma once

#include <QMainWindow>

// The mailbox window.
class TPtPrincipal : public QMainWindow {
    Q_OBJECT
public:
    explicit TPtPrincipal(QWidget* parent = nullptr);
};

extern TPtPrincipal* PtPrincipal;
