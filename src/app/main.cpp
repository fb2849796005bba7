#include "app/startup.h"

int main(int argc, char** argv) { return bdx::runMain(argc, argv); }
