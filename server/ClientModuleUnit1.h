#pragma once

#include <QObject>

// The data module: the connection to the message server and every remote
// call and dataset the windows use.
class TClientModule1 : public QObject {
    Q_OBJECT
public:
    explicit TClientModule1(QObject* parent = nullptr);
};

extern TClientModule1* ClientModule1;
