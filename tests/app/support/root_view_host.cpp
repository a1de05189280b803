// A host for tests that shows the root view given as its one argument.
#include "host/host_main.h"

#include <QUrl>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return kalo::host::hostMain(argc, argv, {QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]))});
}
