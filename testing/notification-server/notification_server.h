#pragma once

// Runs standin-notification-server (the desktop's notification server, see
// its main.cpp) on a private bus for a test, and talks to it.
//
//   PrivateBus bus;                                   // private_bus.h
//   NotificationServer server(bus.address(), /*markup=*/true);
//   ASSERT_TRUE(server.ready()) << server.failure();
//   …the code under test shows a notification on bus.address()…
//   nlohmann::json notifies = server.calls("Notify");  // [{"summary":…,"id":1,…}]
//   server.emitSignal("ActionInvoked", {1, "default"});
//
// Every request runs the event loop while it waits whenever a Qt
// application object exists, so code in this process answers meanwhile. A
// failed request answers {"error": …}; the server then goes on.

#include "testing/json-lines/line_child.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <string>

namespace kalo::testing_support {

class NotificationServer {
 public:
  // Starts the server on the bus at `busAddress` and waits for it to own
  // the service's name; with `markup` it lists "body-markup". It is ended
  // (input closed, killed after 5 s) when this object goes.
  explicit NotificationServer(const QString& busAddress, bool markup = false, int readyLimitMs = 10000);

  bool ready() const { return child_.ready(); }
  // Why it is not ready: its error line, or that it gave none.
  const std::string& failure() const { return child_.failure(); }

  // One request and its answer; {"error": …} when none comes in time.
  nlohmann::json ask(const nlohmann::json& request, int limitMs = 10000) { return child_.ask(request, limitMs); }

  // The calls recorded so far, of `method` alone unless it is empty: a
  // list, or the {"error": …} of a failed request.
  nlohmann::json calls(const std::string& method = {});
  // Sends the signal `name` of the interface; {"ok":true} once it went out.
  nlohmann::json emitSignal(const std::string& name, const nlohmann::json& arguments);
  // Makes `method` answer `with` from now on ("normal", "error",
  // "wrong-type", "none"); {"ok":true}.
  nlohmann::json answer(const std::string& method, const std::string& with);

 private:
  LineChild child_;
};

}  // namespace kalo::testing_support
