// Entry of the desktop application: everything happens in run().
#include "desktop/startup.hpp"

int main(int argc, char** argv) { halvora::desktop::run(argc, argv); }
