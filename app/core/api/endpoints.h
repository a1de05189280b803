#pragma once

namespace kalo::app::endpoints {

// The API's base path on the API host (see apiBaseUrl in api_hosts.h);
// every path below is relative to it.
inline constexpr char kBasePath[] = "/v1";

// Origins and the fallback tunnel.
inline constexpr char kVersion[] = "/version";
inline constexpr char kHealth[] = "/health";
inline constexpr char kAppTunnel[] = "/app/tunnel";

// Sign-in. The code paths are "/auth/" + the method's word + "/otp/" + the
// action.
inline constexpr char kAuthMethods[] = "/auth/methods";
inline constexpr char kAuthTolvaOtpRequest[] = "/auth/tolva/otp/request";
inline constexpr char kAuthTolvaOtpVerify[] = "/auth/tolva/otp/verify";
inline constexpr char kAuthTelegramOtpRequest[] = "/auth/telegram/otp/request";
inline constexpr char kAuthTelegramOtpVerify[] = "/auth/telegram/otp/verify";
inline constexpr char kAuthRefresh[] = "/auth/refresh";
inline constexpr char kAuthLogout[] = "/auth/logout";
// Every path of this prefix is exempt from the token refresh.
inline constexpr char kAuthPrefix[] = "/auth/";

// Account and notices.
inline constexpr char kAccount[] = "/account";
inline constexpr char kNotifications[] = "/notifications";
inline constexpr char kNotificationsAck[] = "/notifications/ack";
inline constexpr char kNotificationsPrefs[] = "/notifications/prefs";

// The assistant chat.
inline constexpr char kChatHistory[] = "/chat/history";
inline constexpr char kChatMessage[] = "/chat/message";
inline constexpr char kChatAutoMessage[] = "/chat/auto/message";
inline constexpr char kChatAutoPhoto[] = "/chat/auto/photo";
inline constexpr char kChatAutoGuest[] = "/chat/auto/guest";
inline constexpr char kChatAutoGuestPhoto[] = "/chat/auto/guest/photo";
inline constexpr char kChatReset[] = "/chat/reset";

// The support chat.
inline constexpr char kChatSupport[] = "/chat/support";
inline constexpr char kChatSupportRead[] = "/chat/support/read";
inline constexpr char kChatSupportUnread[] = "/chat/support/unread";

// Reports.
inline constexpr char kAppVpnFailure[] = "/app/vpn-failure";
inline constexpr char kAppGeo[] = "/app/geo";

// The Auto profile and its route containers.
inline constexpr char kSubscriptionAuto[] = "/subscription/auto";
inline constexpr char kContainer[] = "/subscription/auto/container";
inline constexpr char kContainerConnect[] = "/subscription/auto/container/connect";
inline constexpr char kContainerOutcome[] = "/subscription/auto/container/outcome";
inline constexpr char kContainerFailureHistory[] = "/subscription/auto/container/failure-history";
inline constexpr char kContainerAttemptHistory[] = "/subscription/auto/container/attempt-history";
inline constexpr char kContainerEngine[] = "/subscription/auto/container/engine";

// Quality measurement and load learning.
inline constexpr char kQualityCatalog[] = "/auto/quality/catalog";
inline constexpr char kQualityCatalogSession[] = "/auto/quality/catalog/session";
inline constexpr char kQualitySamples[] = "/auto/quality/samples";
inline constexpr char kQualityLoad[] = "/auto/quality/load";
inline constexpr char kQualityLoadHints[] = "/auto/quality/load/hints";

}  // namespace kalo::app::endpoints
