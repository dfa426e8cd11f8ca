#pragma once

// The command line of tamarel-server.
int serverMain(int argc, char** argv);
