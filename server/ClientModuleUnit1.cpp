#include "server/ClientModuleUnit1.h"

TClientModule1* ClientModule1 = nullptr;

TClientModule1::TClientModule1(QObject* parent) : QObject(parent) {}
