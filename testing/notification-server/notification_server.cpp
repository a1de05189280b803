/*
 * Lets a test drive the notification server program through a LineChild. Each method builds one
 * JSON request and hands it to ask(), which waits for the answer line.
 */
#include "testing/notification-server/notification_server.h"

#include <vector>

namespace kalo::testing_support {
namespace {

// The address is the positional argument; the markup flag is passed only when wanted.
std::vector<std::string> arguments(const QString& busAddress, bool markup) {
  std::vector<std::string> list{busAddress.toStdString()};
  if (markup) list.emplace_back("--markup");
  return list;
}

}  // namespace

NotificationServer::NotificationServer(const QString& busAddress, bool markup, int readyLimitMs)
    : child_(KALO_NOTIFICATION_SERVER_PATH, arguments(busAddress, markup), "the notification server", readyLimitMs) {}

nlohmann::json NotificationServer::calls(const std::string& method) {
  nlohmann::json request = {{"do", "calls"}};
  if (!method.empty()) request["method"] = method;
  nlohmann::json answer = ask(request);
  // An error object has no "calls" and is returned whole, so a caller can tell it from a list.
  return answer.contains("calls") ? answer["calls"] : answer;
}

nlohmann::json NotificationServer::emitSignal(const std::string& name, const nlohmann::json& arguments) {
  return ask({{"do", "signal"}, {"name", name}, {"args", arguments}});
}

nlohmann::json NotificationServer::answer(const std::string& method, const std::string& with) {
  return ask({{"do", "answer"}, {"method", method}, {"with", with}});
}

}  // namespace kalo::testing_support
