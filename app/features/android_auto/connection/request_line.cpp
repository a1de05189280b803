/*
 * Builds the tunnel's request from an access token and a profile, leaving out optional fields that
 * hold nothing.
 */
#include "app/features/android_auto/connection/request_line.h"

#include "app/features/android_auto/connection/auto_profile.h"

namespace kalo::app {

std::string autoRequestLine(const QString& accessToken, const AutoProfile& profile) {
  Json line = Json::object();
  line["token"] = accessToken.toStdString();
  if (profile.containerTicket()) line["containerTicket"] = *profile.containerTicket();
  line["adaptive"] = true;
  if (profile.preferredRoute()) line["preferredRoute"] = *profile.preferredRoute();
  if (!profile.loadHints().empty()) line["loadHints"] = profile.loadHints();
  if (!profile.loadProbeHints().empty()) line["loadProbeHints"] = profile.loadProbeHints();
  // JSON escapes line breaks inside strings, so the line feed added here can mark the request's
  // end.
  return encodeJson(line) + "\n";
}

}  // namespace kalo::app
