// The montra executable: the desk server. (The stdio bridge and the window shell join here later.)
#include "desk/startup.h"

int main(int argc, char** argv) { return montra::desk_main(argc, argv); }
