#include "messageserver/ServerMain.h"

#include <QTextStream>

int serverMain(int, char**)
{
    QTextStream(stderr) << "tamarel-server: no commands yet\n";
    return 2;
}
