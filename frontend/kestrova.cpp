// Kestrova's desktop window: a news client for pulling material out of
// newsgroups. Runs the main window in the current folder, which is the
// working folder holding one folder per server; nothing is read from the
// command line but the window system's own options.
#include "frontend.h"

int main(int argc, char** argv)
{
    start_window_system(argc, argv);
    int code = run_main_window();
    stop_window_system();
    return code;
}
