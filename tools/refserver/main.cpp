#include "refserver/cli.hpp"

// Hands the command line over; its status becomes the exit code.
int main(int argc, char** argv) {
    return refserver::run_command_line(argc, argv);
}
