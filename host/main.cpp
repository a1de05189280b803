// kalozuna: the desktop host. Loads the app library and hands it the process.
extern "C" int kaloAppMain(int argc, char** argv);

int main(int argc, char** argv) { return kaloAppMain(argc, argv); }
