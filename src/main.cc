// quaylock: decides who may connect through a reverse proxy. Configured by
// environment variables only; see README.md.
#include "core/service.h"

int main(int argc, char** argv) { return quaylock::core::runFromEnvironment(argc, argv); }
