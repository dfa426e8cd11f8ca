/*
 * Program entry, which hands its arguments to serverMain and returns its status.
 */
#include "messageserver/admin/ServerMain.h"

int main(int argc, char** argv)
{
    return serverMain(argc, argv);
}
