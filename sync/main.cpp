// The forwarder program, kadrun-sync: `kadrun sync`.
#include "sync/sync_command.h"

int main(int argc, char** argv) { return central::sync_command(argc, argv); }
