// The host's start as a user sees it, on a private X display: from the
// program's start to the first frame of its window (a window "Kalo Brio"
// mapped with its background drawn), and, with that copy running, from a
// second start to that copy's exit. Each run has a new data folder.
//
//   bench_host_start [runs]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Whether a top-level window of `x` titled "Kalo Brio" shows a drawn pixel.
bool windowDrawn(xcb_connection_t* x) {
  // The display has a single screen, so the first root's children are all its top-level windows.
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
  // Each reply in this function is malloc'd and freed here. A null one, as for a window that
  // closed after the tree was read, counts as not drawn, so the next poll just looks again.
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
  bool drawn = false;
  for (int i = 0; tree != nullptr && !drawn && i < xcb_query_tree_children_length(tree); ++i) {
    const xcb_window_t window = xcb_query_tree_children(tree)[i];
    xcb_get_property_reply_t* name =
        xcb_get_property_reply(x, xcb_get_property(x, 0, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
    // The property's bytes have no ending null, so the length is compared first: "Kalo Brio" has 9
    // characters, and a longer title that begins with it does not match.
    const bool ours = name != nullptr && xcb_get_property_value_length(name) == 9 &&
                      std::string_view(static_cast<const char*>(xcb_get_property_value(name)), 9) == "Kalo Brio";
    free(name);
    if (!ours) continue;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr);
    // An image can only be read from a viewable window; for one that is not, the X server answers
    // the request below with an error.
    const bool mapped = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    if (!mapped) continue;
    // The background: any colour but the display's black.
    xcb_get_image_reply_t* image =
        xcb_get_image_reply(x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 4, 4, 1, 1, ~0u), nullptr);
    if (image != nullptr) {
      const std::uint8_t* data = xcb_get_image_data(image);
      // At depth 24 the one pixel comes as 4 bytes, the fourth being padding, so a non-zero value
      // counts only among the first three.
      for (int b = 0; b < xcb_get_image_data_length(image); ++b) drawn = drawn || (b < 3 && data[b] != 0);
    }
    free(image);
  }
  free(tree);
  return drawn;
}

// Both starts of a run get the same two folders, so the second can find the first, while another
// run or a copy the user has open shares neither.
QProcessEnvironment hostEnvironment(const QString& display, const QTemporaryDir& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", display);
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
  return env;
}

// Takes a copy, since it sorts. For an even count the median is the upper middle value: 10 runs
// give ms[5], the sixth smallest. An empty list is not allowed; main makes at least one run.
void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-32s median %7.1f ms  min %7.1f ms  max %7.1f ms  (%zu runs)\n", what, ms[ms.size() / 2], ms.front(),
              ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // atoi gives 0 for text that is no number, which max raises to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  QProcess xvfb;
  xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1280x900x24"});
  // Xvfb picks a free display and writes its number and a newline; the number may come in pieces,
  // so only the newline ends the reading.
  QByteArray number;
  while (!number.endsWith('\n') && xvfb.waitForReadyRead(10000)) number += xvfb.readAllStandardOutput();
  if (!number.endsWith('\n')) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const QString display = ":" + QString::fromLatin1(number.trimmed());
  xcb_connection_t* x = xcb_connect(display.toLatin1().constData(), nullptr);

  std::vector<double> firstFrame, secondStart;
  for (int run = 0; run < runs; ++run) {
    QTemporaryDir home;
    QDir(home.path()).mkpath("run");
    // The XDG rules want a runtime folder open to its owner alone, mode 0700.
    QFile::setPermissions(home.filePath("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess first;
    first.setProcessEnvironment(hostEnvironment(display, home));
    first.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    // Started ahead of the process, so that creating it counts too. The poll below sleeps a
    // millisecond between looks, which limits how finely the frame is timed.
    clock.start();
    first.start(KALO_HOST_PATH, {});
    while (!windowDrawn(x) && clock.elapsed() < 20000) QThread::usleep(1000);
    if (clock.elapsed() >= 20000) {
      std::fprintf(stderr, "no frame within 20 s\n");
      return 1;
    }
    firstFrame.push_back(double(clock.nsecsElapsed()) / 1e6);

    QProcess second;
    second.setProcessEnvironment(hostEnvironment(display, home));
    clock.restart();
    second.start(KALO_HOST_PATH, {});
    second.waitForFinished(20000);
    secondStart.push_back(double(clock.nsecsElapsed()) / 1e6);
    if (second.exitCode() != 0) std::fprintf(stderr, "the second start ended with %d\n", second.exitCode());

    // The first copy has to be gone before the next run, or its window would satisfy windowDrawn
    // at once.
    first.terminate();
    first.waitForFinished(10000);
  }
  report("start to first frame", firstFrame);
  report("second start to exit", secondStart);
  xcb_disconnect(x);
  xvfb.terminate();
  xvfb.waitForFinished(5000);
  return 0;
}
