// The library's entry for the host program.
#include "app/startup.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT int kaloAppMain(int argc, char** argv) { return kalo::app::runMain(argc, argv); }
